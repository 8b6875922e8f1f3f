#include "processor/dsp/ModalSynth.h"

#include "shapes/Mulberry32.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quelto
{

namespace
{
constexpr double ln1000 = 6.907755278982137;
constexpr double twoPi = 2.0 * pi;
constexpr double vibratoRate = 33.929200658769766; // 2 pi * 5.4 Hz

inline double square (double x) noexcept { return x * x; }

inline bool isContinuous (int32_t type) noexcept { return type >= int32_t (ExciterType::bow); }

#if defined(__GNUC__) || defined(__clang__)
#define QUELTO_FORCE_INLINE __attribute__ ((always_inline)) inline
#elif defined(_MSC_VER)
#define QUELTO_FORCE_INLINE __forceinline
#else
#define QUELTO_FORCE_INLINE inline
#endif

// The loops below are forced inline so that the AVX2 build of resonateGroupedImpl gets its own
// copies of them instead of calling the baseline ones.

// One mode of the resonator recursion, accumulated into bus with the given stride. The grouped and
// the plain loops both end here for modes that do not fill a group, so they stay the same arithmetic.
template <bool drive>
QUELTO_FORCE_INLINE void runOneMode (ModalSynth::Voice& v, int i, const double* exc, double* bus, int stride,
                                     int count) noexcept
{
    double a = v.re[i], b = v.im[i];
    const double c = v.coefRe[i], s = v.coefIm[i], g = v.gain[i];
    for (int k = 0; k < count; ++k)
    {
        double na = c * a - s * b;
        if constexpr (drive)
            na = na + exc[k] * g;
        const double nb = s * a + c * b;
        bus[k * stride] += nb;
        a = na;
        b = nb;
    }
    v.re[i] = a;
    v.im[i] = b;
}

// G neighbouring modes starting at an even index, stepped together so that the recursion vectorises
// across them. busAB interleaves the two buses (even modes at 2k, odd at 2k + 1); each bus still
// receives its modes in index order, so the sums round exactly as in the plain loop.
template <int G, bool drive>
QUELTO_FORCE_INLINE void runGroup (ModalSynth::Voice& v, int first, const double* exc, double* busAB,
                                   int count) noexcept
{
    static_assert (G % 2 == 0);
    alignas (64) double a[G], b[G], c[G], s[G], g[G];
    for (int l = 0; l < G; ++l)
    {
        a[l] = v.re[first + l];
        b[l] = v.im[first + l];
        c[l] = v.coefRe[first + l];
        s[l] = v.coefIm[first + l];
        g[l] = v.gain[first + l];
    }
    for (int k = 0; k < count; ++k)
    {
        const double e = drive ? exc[k] : 0.0;
        for (int l = 0; l < G; ++l)
        {
            double na = c[l] * a[l] - s[l] * b[l];
            if constexpr (drive)
                na = na + e * g[l];
            const double nb = s[l] * a[l] + c[l] * b[l];
            a[l] = na;
            b[l] = nb;
        }
        double accA = busAB[2 * k], accB = busAB[2 * k + 1];
        for (int l = 0; l < G; l += 2)
        {
            accA += b[l];
            accB += b[l + 1];
        }
        busAB[2 * k] = accA;
        busAB[2 * k + 1] = accB;
    }
    for (int l = 0; l < G; ++l)
    {
        v.re[first + l] = a[l];
        v.im[first + l] = b[l];
    }
}

// 24 modes per group keeps the recursion throughput-bound rather than latency-bound without running
// out of registers (measured against 4, 6, 8, 12, 16, 36 and 72); smaller groups take the rest.
template <bool drive>
QUELTO_FORCE_INLINE void resonateGroupedImpl (ModalSynth::Voice& v, const double* exc, double* busA, double* busB,
                                              int count) noexcept
{
    alignas (64) double busAB[2 * ModalSynth::maxChunk];
    for (int k = 0; k < 2 * count; ++k)
        busAB[k] = 0.0;

    const int n = v.modeCount;
    int i = 0;
    for (; i + 24 <= n; i += 24)
        runGroup<24, drive> (v, i, exc, busAB, count);
    for (; i + 8 <= n; i += 8)
        runGroup<8, drive> (v, i, exc, busAB, count);
    if (i + 4 <= n)
    {
        runGroup<4, drive> (v, i, exc, busAB, count);
        i += 4;
    }
    if (i + 2 <= n)
    {
        runGroup<2, drive> (v, i, exc, busAB, count);
        i += 2;
    }
    if (i < n)
        runOneMode<drive> (v, i, exc, busAB + (i & 1), 2, count);

    for (int k = 0; k < count; ++k)
    {
        busA[k] = busAB[2 * k];
        busB[k] = busAB[2 * k + 1];
    }
}

void resonateBaseline (ModalSynth::Voice& v, const double* exc, bool drive, double* busA, double* busB,
                       int count) noexcept
{
    if (drive)
        resonateGroupedImpl<true> (v, exc, busA, busB, count);
    else
        resonateGroupedImpl<false> (v, exc, busA, busB, count);
}

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define QUELTO_WIDE_RESONATORS 1
// AVX2 without FMA: the same IEEE operations as the baseline, so the results stay bit-identical.
__attribute__ ((target ("avx2"))) void resonateWide (ModalSynth::Voice& v, const double* exc, bool drive,
                                                     double* busA, double* busB, int count) noexcept
{
    if (drive)
        resonateGroupedImpl<true> (v, exc, busA, busB, count);
    else
        resonateGroupedImpl<false> (v, exc, busA, busB, count);
}

// Decided once at load time, so the audio thread never waits on a static's first-use guard.
const bool cpuHasAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx2") != 0;
}();
#else
#define QUELTO_WIDE_RESONATORS 0
constexpr bool cpuHasAvx2 = false;
#endif
} // namespace

void ModalSynth::prepare (double newSampleRate) noexcept
{
    sampleRate = newSampleRate;
    for (auto& v : voices)
        v = Voice {};
}

void ModalSynth::adoptTemplate (const ModeTemplate& t) noexcept
{
    activeTemplate = t;
    templatePresent = true;
    ++templateGeneration;
}

void ModalSynth::noteOn (int note, double velocity) noexcept
{
    if (! (velocity > 0.0))
    {
        noteOff (note);
        return;
    }
    if (! templatePresent)
        return;

    Voice* found = nullptr;
    for (auto& cand : voices)
    {
        if (cand.active && cand.note == note && cand.generation == templateGeneration)
        {
            found = &cand;
            break;
        }
    }
    const bool restrike = found != nullptr;
    Voice& v = restrike ? *found : allocVoice();

    ++ageCounter;
    v.age = ageCounter;
    v.keyHeld = true;
    v.sustained = false;

    // Ringing modes keep their motion through a restrike; they are looked up by template entry
    // because the rebuilt list may put them at other indices.
    double carryRe[MAX_MODES], carryIm[MAX_MODES];
    bool carried[MAX_MODES] = {};
    if (restrike)
    {
        for (int j = 0; j < v.modeCount; ++j)
        {
            const int k = v.templateIndex[j];
            if (k >= 0 && k < MAX_MODES)
            {
                carryRe[k] = v.re[j];
                carryIm[k] = v.im[j];
                carried[k] = true;
            }
        }
    }

    // In double: the editor passes any note number, and int arithmetic would overflow at the extremes.
    v.f0 = 440.0 * std::exp2 ((double (note) - 69.0) / 12.0 + blockParams.octave);
    v.w0 = twoPi * v.f0 / sampleRate;
    v.note = note;
    v.generation = templateGeneration;

    uint32_t noteRng = uint32_t (note) * 977u + 13u;
    const double grain = blockParams.grain;
    const double grainDepth = std::min (1.0, grain / 20.0);
    const double decayBase = 3.0 * (blockParams.decay == 0.0 ? 1.0 : blockParams.decay);
    const int entries = std::clamp (activeTemplate.count, 0, MAX_MODES);
    int m = 0;
    for (int j = 0; j < entries && m < MAX_MODES; ++j)
    {
        // Both draws belong to entry j, whether or not it becomes a mode.
        const double u1 = Mulberry32::nextFrom (noteRng);
        const double u2 = Mulberry32::nextFrom (noteRng);

        double r = activeTemplate.ratio[j];
        if (grain > 0.0)
            r *= std::exp2 ((u1 - 0.5) * 2.0 * grain / 1200.0);
        const double f = v.f0 * r;
        if (! (f >= 12.0 && f <= 0.44 * sampleRate)) // also keeps a non-number out of the bank
            continue;

        const double x = std::pow (f / 500.0, -blockParams.hf);
        const double T = std::clamp (decayBase * x / (x + 2.0), 0.004, 200.0);

        v.ratio[m] = r;
        v.logRatio[m] = std::log (r);
        v.baseDecayRate[m] = v.decayRate[m] = -ln1000 / (T * sampleRate);
        v.amp[m] = activeTemplate.amp[j] * (1.0 + (u2 - 0.5) * grainDepth * 0.7);
        v.templateIndex[m] = j;
        v.re[m] = carried[j] ? carryRe[j] : 0.0;
        v.im[m] = carried[j] ? carryIm[j] : 0.0;
        ++m;
    }
    v.modeCount = m;

    const double a = std::clamp ((double (note) - 64.0) / 50.0, -1.0, 1.0);
    const double angle = (1.0 + 0.35 * a) * pi / 4.0;
    v.panL = 1.4142 * std::cos (angle);
    v.panR = 1.4142 * std::sin (angle);

    v.releaseAmount = blockParams.release;
    v.coefValid = false;
    v.active = v.modeCount > 0;

    setupExciter (v, velocity);

    v.contact = isContinuous (v.ex.type);
    if (v.contact)
    {
        const double contactRate = -ln1000 / ((0.35 + 2.5 * blockParams.swell) * sampleRate);
        for (int i = 0; i < v.modeCount; ++i)
            v.decayRate[i] = std::min (v.baseDecayRate[i], contactRate);
    }

    setGains (v, velocity);

    v.glide = (0.3 + 0.7 * velocity * velocity) * blockParams.glide;
    v.glideEnv = 1.0;
    v.level = 1.0;
}

ModalSynth::Voice& ModalSynth::allocVoice() noexcept
{
    for (auto& v : voices)
        if (! v.active)
            return v;

    int best = 0;
    double bestScore = std::numeric_limits<double>::infinity();
    for (int i = 0; i < numVoices; ++i)
    {
        const Voice& v = voices[i];
        const double score = v.level * (v.keyHeld ? 1000.0 : 1.0) + double (v.age) * 1e-9;
        if (score < bestScore)
        {
            best = i;
            bestScore = score;
        }
    }
    return voices[best];
}

void ModalSynth::setupExciter (Voice& v, double velocity) noexcept
{
    const double h = std::clamp (blockParams.hard + 0.3 * (velocity - 0.6), 0.0, 1.0);
    Exciter& ex = v.ex;
    const int32_t type = blockParams.exciter;
    ex.type = (type >= 0 && type <= 5) ? type : int32_t (ExciterType::mallet);
    ex.elapsed = 0;
    ex.gate = true;
    ex.done = false;
    ex.env = 0.0;
    ex.lowpassState = 0.0;
    ex.phase = 0.0;

    const double soft = square (1.0 - h);
    auto pulse = [this] (double seconds, int32_t shortest) {
        return std::max (shortest, int32_t (std::floor (sampleRate * seconds + 0.5)));
    };

    switch (ExciterType (ex.type))
    {
        case ExciterType::mallet:
            ex.pulseLength = pulse (0.00015 + 0.0045 * soft, 2);
            ex.noiseAmount = 0.25;
            break;
        case ExciterType::pluck:
            ex.pulseLength = pulse (0.00004 + 0.0016 * soft, 1);
            ex.noiseAmount = 0.5;
            break;
        case ExciterType::bounce:
            ex.pulseLength = pulse (0.00015 + 0.004 * soft, 2);
            ex.noiseAmount = 0.2;
            ex.interval = sampleRate * (0.16 + 0.3 * (1.0 - velocity));
            ex.hitPos = 0.0;
            ex.hitAmp = 1.0;
            ex.nextHit = ex.interval;
            break;
        case ExciterType::bow:
        case ExciterType::rub:
        case ExciterType::scrape:
            ex.attackCoef = 1.0 - std::exp (-1.0 / (sampleRate * (0.004 + 1.6 * square (blockParams.swell))));
            ex.lowpassCoef = 1.0 - std::exp (-twoPi * (200.0 + 14000.0 * h * h) / sampleRate);
            ex.hitRate = 12.0 + 900.0 * h * h;
            break;
    }
}

void ModalSynth::setGains (Voice& v, double velocity) noexcept
{
    const double s = (0.1 + 0.9 * std::pow (velocity, 1.5)) * 0.3;
    double P = 0.0;
    double N = 1.0;
    const int n = v.modeCount;

    switch (ExciterType (v.ex.type))
    {
        case ExciterType::bow:
        {
            const double p = sampleRate / v.f0;
            for (int i = 0; i < n; ++i)
            {
                const double rho = std::exp (v.decayRate[i] * p);
                const double c = std::cos (twoPi * v.ratio[i] * p * v.f0 / sampleRate);
                const double M = std::sqrt (1.0 - 2.0 * rho * c + rho * rho);
                P += square ((1.0 - rho) * v.amp[i] / std::max (M, 1e-9));
                v.gain[i] = v.amp[i] * s * (1.0 - rho);
            }
            N = 0.9 / std::sqrt (std::max (P, 0.0025));
            break;
        }
        case ExciterType::rub:
            for (int i = 0; i < n; ++i)
            {
                v.gain[i] = v.amp[i] * s * 1.15 * std::sqrt (1.0 - std::exp (2.0 * v.decayRate[i]));
                P += square (v.amp[i]);
            }
            N = std::pow (std::max (P, 0.0025), -0.4);
            break;
        case ExciterType::scrape:
        {
            const double perSample = std::sqrt (v.ex.hitRate / sampleRate);
            for (int i = 0; i < n; ++i)
            {
                v.gain[i] = v.amp[i] * s * std::sqrt (1.0 - std::exp (2.0 * v.decayRate[i])) / perSample;
                P += square (v.amp[i]);
            }
            N = std::pow (std::max (P, 0.0025), -0.4);
            break;
        }
        default: // the struck exciters: the raised-sine pulse's spectrum at each mode
            for (int i = 0; i < n; ++i)
            {
                const double x = v.f0 * v.ratio[i] * v.ex.pulseLength / sampleRate;
                const double sinc = x < 1e-6 ? 1.0 : std::sin (pi * x) / (pi * x);
                const double H = std::abs (x - 1.0) < 1e-6 ? 0.5 : std::abs (sinc / (1.0 - x * x));
                P += square (v.amp[i] * H);
                v.gain[i] = v.amp[i] * s;
            }
            N = std::pow (std::max (P, 0.0025), -0.4);
            break;
    }

    for (int i = 0; i < n; ++i)
        v.gain[i] *= N;
}

void ModalSynth::noteOff (int note) noexcept
{
    for (auto& v : voices)
    {
        if (! (v.active && v.note == note && v.keyHeld))
            continue;
        v.keyHeld = false;
        v.ex.gate = false;
        if (v.contact)
        {
            v.contact = false;
            std::copy (v.baseDecayRate, v.baseDecayRate + v.modeCount, v.decayRate);
            v.coefValid = false;
        }
        if (sustain)
            v.sustained = true;
        else
            release (v);
    }
}

void ModalSynth::release (Voice& v) noexcept
{
    const double amount = v.releaseAmount;
    if (! (amount > 0.0))
        return;
    for (int i = 0; i < v.modeCount; ++i)
    {
        const double T = -ln1000 / (v.baseDecayRate[i] * sampleRate);
        const double Tr = 1.0 / ((1.0 - amount) / T + amount / 0.09);
        v.decayRate[i] = -ln1000 / (Tr * sampleRate);
    }
    v.coefValid = false;
}

void ModalSynth::setSustain (bool down) noexcept
{
    sustain = down;
    if (down)
        return;
    for (auto& v : voices)
    {
        if (v.active && ! v.keyHeld && v.sustained)
        {
            v.sustained = false;
            release (v);
        }
    }
}

void ModalSynth::setPitchBend (double b) noexcept { bend = b; }

void ModalSynth::setModWheel (double w) noexcept { wheel = w; }

void ModalSynth::allNotesOff() noexcept
{
    for (auto& v : voices)
    {
        v.active = false;
        v.modeCount = 0;
    }
}

void ModalSynth::renderChunk (double* left, double* right, int count) noexcept
{
    // The scratch buffers hold one chunk: a longer request is rendered as several chunks rather
    // than overrunning them.
    if (count > maxChunk)
    {
        for (int done = 0; done < count; done += maxChunk)
            renderChunk (left + done, right + done, std::min (maxChunk, count - done));
        return;
    }
    if (count <= 0)
        return;

    std::fill (left, left + count, 0.0);
    std::fill (right, right + count, 0.0);

    double base = 1.0;
    if (blockParams.bendStretch)
    {
        pitchFactor = 1.0;
        base = 1.0 + bend * blockParams.bendRange * 0.125;
    }
    else
    {
        pitchFactor = std::exp2 (bend * blockParams.bendRange / 12.0);
    }

    stretchFactor = base;
    dampFactor = 1.0;
    vibratoDepth = 0.0;
    switch (ModTarget (blockParams.modTarget))
    {
        case ModTarget::vibrato: vibratoDepth = 0.014 * wheel; break;
        case ModTarget::damp: dampFactor = 1.0 + 60.0 * wheel * wheel; break;
        case ModTarget::stretch: stretchFactor = base + 0.5 * wheel; break;
        default: break;
    }

    vibratoPhase += count * vibratoRate / sampleRate;
    if (vibratoPhase > twoPi)
        vibratoPhase -= twoPi;
    vibratoSin = std::sin (vibratoPhase);
    glideDecay = std::exp (-count / (0.13 * sampleRate));

    int nVoices = 0, nModes = 0;
    for (auto& v : voices)
    {
        if (! v.active)
            continue;
        renderVoice (v, left, right, count);
        ++nVoices;
        nModes += v.modeCount;
    }
    renderedVoices = nVoices;
    renderedModes = nModes;

    for (int k = 0; k < count; ++k)
    {
        if (! (std::abs (left[k]) < 50.0))
            left[k] = 0.0;
        if (! (std::abs (right[k]) < 50.0))
            right[k] = 0.0;
    }
}

void ModalSynth::renderVoice (Voice& v, double* left, double* right, int count) noexcept
{
    double F = pitchFactor;
    bool glideEnded = false;
    if (v.glide != 0.0)
    {
        v.glideEnv *= glideDecay;
        const double g = v.glide * v.glideEnv;
        F *= 1.0 + g;
        if (std::abs (g) < 1e-6)
        {
            v.glide = 0.0;
            glideEnded = true;
        }
    }
    if (vibratoDepth > 0.0)
        F *= 1.0 + vibratoDepth * vibratoSin;

    // Written as negated equalities so that a value that is not a number forces a recompute.
    if (glideEnded || ! v.coefValid || ! (F == v.lastPitch) || ! (stretchFactor == v.lastStretch)
        || ! (dampFactor == v.lastDamp))
    {
        const bool unstretched = stretchFactor == 1.0;
        for (int i = 0; i < v.modeCount; ++i)
        {
            const double k = unstretched ? v.ratio[i] : std::exp (stretchFactor * v.logRatio[i]);
            const double angle = std::min (3.0, k * v.w0 * F);
            const double radius = std::exp (v.decayRate[i] * dampFactor);
            v.coefRe[i] = radius * std::cos (angle);
            v.coefIm[i] = radius * std::sin (angle);
        }
        v.lastPitch = F;
        v.lastStretch = stretchFactor;
        v.lastDamp = dampFactor;
        v.coefValid = true;
    }

    const bool drive = fillExciter (v, count);

    if (usePlainResonators)
        resonatePlain (v, excBuffer, drive, busA, busB, count);
    else
        resonate (v, excBuffer, drive, busA, busB, count);

    const double cross = 1.0 - blockParams.width;
    const double panL = v.panL, panR = v.panR;
    for (int k = 0; k < count; ++k)
    {
        left[k] += busA[k] * panL + busB[k] * panL * cross;
        right[k] += busB[k] * panR + busA[k] * panR * cross;
    }

    if (! v.ex.done)
        return;

    int i = 0;
    double total = 0.0;
    while (i < v.modeCount)
    {
        const double e = v.re[i] * v.re[i] + v.im[i] * v.im[i];
        if (e < 1e-10 || ! (e < 1e6))
        {
            const int last = --v.modeCount;
            v.re[i] = v.re[last];
            v.im[i] = v.im[last];
            v.coefRe[i] = v.coefRe[last];
            v.coefIm[i] = v.coefIm[last];
            v.gain[i] = v.gain[last];
            v.amp[i] = v.amp[last];
            v.decayRate[i] = v.decayRate[last];
            v.baseDecayRate[i] = v.baseDecayRate[last];
            v.ratio[i] = v.ratio[last];
            v.logRatio[i] = v.logRatio[last];
            v.templateIndex[i] = v.templateIndex[last];
        }
        else
        {
            total += e;
            ++i;
        }
    }
    v.level = total;
    if (v.modeCount == 0)
        v.active = false;
}

bool ModalSynth::fillExciter (Voice& v, int count) noexcept
{
    Exciter& ex = v.ex;
    if (ex.done)
        return false;

    bool drive = true;
    const int32_t N = ex.pulseLength;
    const auto noise = [this] { return 2.0 * Mulberry32::nextFrom (rngState) - 1.0; };

    switch (ExciterType (ex.type))
    {
        case ExciterType::bounce:
        {
            const double floorInterval = 0.01 * sampleRate;
            for (int k = 0; k < count; ++k)
            {
                double x = 0.0;
                if (ex.hitPos < N)
                    x = ex.hitAmp * (2.0 / N) * square (std::sin (pi * (ex.hitPos + 0.5) / N))
                        * (1.0 + ex.noiseAmount * noise());
                excBuffer[k] = x;
                ex.hitPos += 1.0;
                ex.nextHit -= 1.0;
                if (ex.nextHit <= 0.0)
                {
                    ex.hitAmp *= 0.62;
                    ex.interval *= 0.7;
                    ex.hitPos = 0.0;
                    ex.nextHit = (ex.interval < floorInterval || ex.hitAmp < 0.03)
                                     ? std::numeric_limits<double>::infinity()
                                     : ex.interval;
                }
            }
            ex.done = std::isinf (ex.nextHit) && ex.hitPos > N;
            break;
        }
        case ExciterType::bow:
        case ExciterType::rub:
        case ExciterType::scrape:
        {
            const double level = blockParams.modTarget == int32_t (ModTarget::excite) ? wheel + 0.5 : 1.0;
            const double rc = 1.0 - std::exp (-1.0 / (0.04 * sampleRate));
            // renderVoice has just set lastPitch to this chunk's frequency factor.
            const double F = v.lastPitch > 0.0 ? v.lastPitch : pitchFactor;
            const double inc = F * v.f0 / sampleRate;
            const double rubDiv = std::sqrt (std::min (1.0, 1.6 * ex.lowpassCoef + 0.02));
            const double hitChance = ex.hitRate / sampleRate;
            const double target = ex.gate ? level : 0.0;
            const double attack = ex.attackCoef, lowpassCoef = ex.lowpassCoef;
            const auto type = ExciterType (ex.type);
            // Locals: excBuffer could alias the exciter's doubles, which would pin them to memory.
            double env = ex.env, phase = ex.phase, lowpass = ex.lowpassState;
            uint32_t rng = rngState;
            for (int k = 0; k < count; ++k)
            {
                env += (target - env) * (env < target ? attack : rc);
                const double u = Mulberry32::nextFrom (rng);
                double x = 0.0;
                if (type == ExciterType::rub)
                {
                    lowpass += ((2.0 * u - 1.0) - lowpass) * lowpassCoef;
                    x = lowpass / rubDiv;
                }
                else if (type == ExciterType::bow)
                {
                    phase += inc * (1.0 + 0.004 * (u - 0.5));
                    double pulse = 0.0;
                    if (phase >= 1.0)
                    {
                        phase -= 1.0;
                        pulse = 1.0;
                    }
                    x = pulse + 0.08 * (2.0 * Mulberry32::nextFrom (rng) - 1.0);
                }
                else if (u < hitChance)
                {
                    x = 2.0 * Mulberry32::nextFrom (rng) - 1.0;
                }
                excBuffer[k] = x * env;
            }
            ex.env = env;
            ex.phase = phase;
            ex.lowpassState = lowpass;
            rngState = rng;
            ex.done = ! ex.gate && ex.env < 1e-5;
            break;
        }
        default: // mallet and pluck: one contact pulse
        {
            const int64_t start = ex.elapsed;
            for (int k = 0; k < count; ++k)
            {
                const int64_t j = start + k;
                excBuffer[k] = j < N ? (2.0 / N) * square (std::sin (pi * (double (j) + 0.5) / N))
                                           * (1.0 + ex.noiseAmount * noise())
                                     : 0.0;
            }
            drive = start < N;
            ex.done = start + count >= N;
            break;
        }
    }

    ex.elapsed += count;
    return drive;
}

bool ModalSynth::hasWideResonators() noexcept { return cpuHasAvx2; }

void ModalSynth::resonateGrouped (Voice& v, const double* exc, bool drive, double* busA, double* busB, int count,
                                  bool wide) noexcept
{
#if QUELTO_WIDE_RESONATORS
    if (wide && cpuHasAvx2)
    {
        resonateWide (v, exc, drive, busA, busB, count);
        return;
    }
#endif
    resonateBaseline (v, exc, drive, busA, busB, count);
}

void ModalSynth::resonate (Voice& v, const double* exc, bool drive, double* busA, double* busB, int count) noexcept
{
    resonateGrouped (v, exc, drive, busA, busB, count, true);
}

void ModalSynth::resonatePlain (Voice& v, const double* exc, bool drive, double* busA, double* busB, int count) noexcept
{
    std::fill (busA, busA + count, 0.0);
    std::fill (busB, busB + count, 0.0);
    for (int i = 0; i < v.modeCount; ++i)
    {
        double* bus = (i % 2 == 0) ? busA : busB;
        if (drive)
            runOneMode<true> (v, i, exc, bus, 1, count);
        else
            runOneMode<false> (v, i, exc, bus, 1, count);
    }
}

} // namespace quelto
