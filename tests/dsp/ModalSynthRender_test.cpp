// Rendering of the voice engine: resonators, chunk modulation, exciters, stereo mix, pruning, clip.
#include "SynthFixture.h"

#include "shapes/Mulberry32.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace quelto;
using namespace quelto::test;

namespace
{
constexpr double twoPi = 2 * 3.141592653589793;
constexpr double inf = std::numeric_limits<double>::infinity();

// A voice with random live modes, as rendering leaves them: stable rotations, ringing states, and now
// and then a mode at rest, as after a note-on (its zeros carry signs that a wrong drive would flip).
void randomiseVoice (ModalSynth::Voice& v, int modes, std::mt19937& rng)
{
    // Angles stay within the 3 rad/sample that the engine allows, and radii just below 1 keep the
    // states ringing without growth over a chunk.
    std::uniform_real_distribution<double> unit (-1.0, 1.0), angle (0.0, 3.0), radius (0.99, 1.0);
    v.modeCount = modes;
    for (int i = 0; i < modes; ++i)
    {
        const double r = radius (rng), a = angle (rng);
        // About one mode in eight is at rest, with zero state and zero gain.
        const bool rest = rng() % 8 == 0;
        // The coefficients are a rotation by a combined with a shrink by r, applied to the pair
        // (re, im) once per sample.
        v.coefRe[i] = r * std::cos (a);
        v.coefIm[i] = r * std::sin (a);
        v.re[i] = rest ? 0.0 : unit (rng);
        v.im[i] = rest ? 0.0 : unit (rng);
        v.gain[i] = rest ? 0.0 : unit (rng) * 0.1;
    }
}

// Bit for bit: tells -0 from +0 and compares not-a-numbers.
bool sameBits (double a, double b) { return std::memcmp (&a, &b, sizeof a) == 0; }
// The builds this processor can run besides the plain loop; the test names those it ran and skipped.
std::vector<ModalSynth::Resonators> runnableBuilds()
{
    using R = ModalSynth::Resonators;
    std::vector<R> builds;
    std::string ran, skipped;
    // The plain loop is not listed, because it is the reference that the others are held against.
    for (R r : { R::baseline, R::avx2, R::avx512 })
    {
        (ModalSynth::canRun (r) ? ran : skipped) += std::string (" ") + ModalSynth::nameOf (r);
        // A build that the processor does not support has to be left out, since its instructions
        // would stop the program.
        if (ModalSynth::canRun (r))
            builds.push_back (r);
    }
    std::printf ("resonator builds tested:%s; not runnable on this processor:%s\n", ran.c_str(),
                 skipped.empty() ? " none" : skipped.c_str());
    return builds;
}
} // namespace

// Every build must equal the one-mode-at-a-time loop bit for bit: the recursion per mode and the order
// in which each bus sums its modes are the same (no fused multiply-add anywhere). One voice at a time.
TEST (ModalSynthResonators, EveryBuildEqualsPlainLoopForOneVoice)
{
    std::mt19937 rng (20240601);
    // The range includes 0 modes, where the buses must still be written, and 72, a full voice.
    std::uniform_int_distribution<int> modesDist (0, MAX_MODES), countDist (1, ModalSynth::maxChunk);
    std::uniform_real_distribution<double> unit (-1.0, 1.0);
    double exc[ModalSynth::maxChunk];
    auto voices = std::make_unique<ModalSynth::Voice[]> (2);
    double a1[128], b1[128], a2[128], b2[128];

    for (const auto build : runnableBuilds())
    {
        for (int trial = 0; trial < 1200; ++trial)
        {
            // First every mode count 0..72 with and without drive, then random ones.
            const bool sweep = trial < 2 * 73;
            const int modes = sweep ? trial % 73 : modesDist (rng);
            // 37 and 128 share no factor, so the 146 sweep trials pass through every chunk length
            // from 1 to 128. Trial 4, for example, gives 1 + 148 % 128 = 21.
            const int count = sweep ? 1 + (trial * 37) % 128 : countDist (rng);
            const bool drive = sweep ? trial >= 73 : trial % 2 == 1;
            for (auto& e : exc)
                e = unit (rng);
            randomiseVoice (voices[0], modes, rng);
            // Copied after the random fill, so both loops begin from identical coefficients, gains
            // and states.
            voices[1] = voices[0];

            ModalSynth::resonate (voices[0], exc, drive, a1, b1, count, build);
            ModalSynth::resonatePlain (voices[1], exc, drive, a2, b2, count);

            const auto where = [&] {
                return testing::Message() << ModalSynth::nameOf (build) << " modes " << modes << " count " << count
                                          << " drive " << drive;
            };
            for (int k = 0; k < count; ++k)
            {
                ASSERT_TRUE (sameBits (a1[k], a2[k])) << where() << " k " << k << ": " << a1[k] << " " << a2[k];
                ASSERT_TRUE (sameBits (b1[k], b2[k])) << where() << " k " << k << ": " << b1[k] << " " << b2[k];
            }
            // The states are compared as well, because an error in the last step would not be
            // heard until the next chunk.
            for (int i = 0; i < modes; ++i)
            {
                ASSERT_TRUE (sameBits (voices[0].re[i], voices[1].re[i])) << where() << " mode " << i;
                ASSERT_TRUE (sameBits (voices[0].im[i], voices[1].im[i])) << where() << " mode " << i;
            }
        }
    }
}

// The same for many voices at once, which share the vector lanes: each voice's buses and states must be
// those of the plain loop whatever the other voices in its group are (other mode counts, driven or
// not, fewer voices than lanes).
TEST (ModalSynthResonators, EveryBuildEqualsPlainLoopForVoicesInLanes)
{
    constexpr int nv = ModalSynth::numVoices;
    std::mt19937 rng (7);
    std::uniform_int_distribution<int> modesDist (0, MAX_MODES), countDist (1, ModalSynth::maxChunk),
        voicesDist (1, nv);
    std::uniform_real_distribution<double> unit (-1.0, 1.0);
    auto fast = std::make_unique<ModalSynth>();
    auto mine = std::make_unique<ModalSynth::Voice[]> (nv);
    auto plain = std::make_unique<ModalSynth::Voice[]> (nv);
    // One excitation row per voice, maxChunk apart whatever the count, so a voice that reads its
    // neighbour's row gets different noise.
    std::vector<double> excStore (nv * ModalSynth::maxChunk);
    const double* exc[nv];
    ModalSynth::Voice* ptrs[nv];
    bool drive[nv];
    ModalSynth::BusView views[nv];
    double a[128], b[128];

    for (const auto build : runnableBuilds())
    {
        for (int trial = 0; trial < 500; ++trial)
        {
            // First all 32 voices at each mode count, every one driven, none, or every other one; then
            // random crowds of voices, counts and drives.
            const bool sweep = trial < 3 * 73;
            const int n = sweep ? nv : voicesDist (rng);
            // The count is shared by the whole group, whereas mode count and drive may differ from
            // voice to voice.
            const int count = countDist (rng);
            for (int j = 0; j < n; ++j)
            {
                const int modes = sweep ? trial % 73 : modesDist (rng);
                drive[j] = sweep ? (trial / 73 == 0 || (trial / 73 == 2 && j % 2 == 0)) : unit (rng) > 0;
                randomiseVoice (mine[j], modes, rng);
                // The copy has to be taken before resonateVoices runs, since that call advances
                // the states in place.
                plain[j] = mine[j];
                ptrs[j] = &mine[j];
                exc[j] = excStore.data() + j * ModalSynth::maxChunk;
                for (int k = 0; k < count; ++k)
                    excStore[size_t (j * ModalSynth::maxChunk + k)] = unit (rng);
            }

            fast->resonateVoices (ptrs, exc, drive, n, count, build, views);

            for (int j = 0; j < n; ++j)
            {
                // The reference handles the voice alone, so a difference means that something
                // leaked in from another lane.
                ModalSynth::resonatePlain (plain[j], exc[j], drive[j], a, b, count);
                const auto where = [&] {
                    return testing::Message() << ModalSynth::nameOf (build) << " trial " << trial << " voice " << j
                                              << " of " << n << " modes " << plain[j].modeCount << " count "
                                              << count << " drive " << drive[j];
                };
                for (int k = 0; k < count; ++k)
                {
                    // The views give each voice's two buses separately, before pan and width, so
                    // an error can be pinned to one voice.
                    ASSERT_TRUE (sameBits (views[j].a[k], a[k])) << where() << " k " << k;
                    ASSERT_TRUE (sameBits (views[j].b[k], b[k])) << where() << " k " << k;
                }
                for (int i = 0; i < plain[j].modeCount; ++i)
                {
                    ASSERT_TRUE (sameBits (mine[j].re[i], plain[j].re[i])) << where() << " mode " << i;
                    ASSERT_TRUE (sameBits (mine[j].im[i], plain[j].im[i])) << where() << " mode " << i;
                }
            }
        }
    }
}

TEST (ModalSynthResonators, PlainLoopIsTheTextbookRecursion)
{
    // One mode driven by a unit impulse at k = 0: its output is g * r^k * sin(k theta).
    ModalSynth::Voice v;
    // Two modes are needed to see both buses: mode 0 feeds a, mode 1 feeds b.
    v.modeCount = 2;
    const double r = 0.999, theta = 0.3;
    for (int i = 0; i < 2; ++i)
    {
        v.coefRe[i] = r * std::cos (theta);
        v.coefIm[i] = r * std::sin (theta);
        v.gain[i] = i == 0 ? 0.5 : 0.0;
    }
    // The impulse enters the real part, and the output is the imaginary part after k rotations.
    // That is why sample 0 is silent and sample 1 is 0.5 * 0.999 * sin(0.3), about 0.1476.
    double exc[64] = { 1.0 }, a[64], b[64];
    ModalSynth::resonatePlain (v, exc, true, a, b, 64);
    for (int k = 0; k < 64; ++k)
    {
        EXPECT_NEAR (a[k], 0.5 * std::pow (r, k) * std::sin (k * theta), 1e-12) << k;
        EXPECT_EQ (b[k], 0.0) << "an odd mode that is not excited stays silent";
    }
}

// renderChunk with each build against the plain path, which renders every voice whole one after the
// other: the same samples, voice states and noise stream, with every exciter (the continuous ones
// stepped side by side, in groups of one, two or three of their kinds), more notes than voices, two
// templates of different sizes, releases, the pedal and the modulation that moves the coefficients.
TEST (ModalSynthResonators, EngineRendersTheSameWithEveryBuild)
{
    struct Case
    {
        const char* name;
        std::vector<int> exciters; // taken in turn by the notes
        int modes, modTarget;
        double wheel, bend;
        bool bendStretch;
        double glide;
    };
    // The first three rows mix all six exciters while changing what the wheel and bend act on. The
    // others leave just the continuous kinds, singly and in pairs, to form the smaller groups.
    const Case cases[] = {
        { "vibrato and glide", { 0, 1, 2, 3, 4, 5 }, 37, 0, 0.7, 0, false, 0.2 },
        { "wheel on excite, bent", { 0, 1, 2, 3, 4, 5 }, 37, 3, 0.9, 0.3, false, 0 },
        { "wheel on damp, stretch bend", { 0, 1, 2, 3, 4, 5 }, 37, 1, 0.5, -0.6, true, -0.1 },
        { "bowed", { 3 }, 11, 0, 0.7, 0, false, 0 },
        { "rubbed", { 4 }, 11, 3, 0.9, 0, false, 0 },
        { "scraped", { 5 }, 11, 0, 0, 0.2, false, 0 },
        { "bowed and rubbed", { 3, 4 }, 11, 0, 0.3, 0, false, 0 },
        { "bowed and scraped", { 3, 5 }, 11, 0, 0, 0, false, 0.1 },
        { "rubbed and scraped", { 4, 5 }, 11, 0, 0, 0, false, 0 },
    };
    const auto play = [] (ModalSynth& s, const Case& c, int chunk) {
        // The second template is smaller, 37 / 4 = 9 or 11 / 4 = 2 modes. Voices struck earlier
        // keep their modes, so large and small voices share the lanes from here on.
        if (chunk == 40)
            s.adoptTemplate (harmonicTemplate (c.modes / 4));
        // Forty strikes on even chunks, 20 before and 20 after the new template. Notes do not
        // repeat within either half, and a new template prevents reuse, so they ask for 40 voices
        // and the last ones have to steal.
        if (chunk < 80 && chunk % 2 == 0)
        {
            s.blockParams.exciter = c.exciters[size_t (chunk / 2) % c.exciters.size()];
            s.noteOn (30 + (chunk * 7) % 50, 0.2 + 0.02 * (chunk % 40));
        }
        if (chunk % 5 == 0)
            s.noteOff (30 + (chunk * 3) % 50);
        // Called on each chunk, with the pedal down from 100 to 139. At chunk 140 the voices it
        // alone was holding are released together.
        s.setSustain (chunk >= 100 && chunk < 140);
        // Held continuous exciters would go on for ever. Releasing all keys here leaves 240 chunks
        // for fades, pruning and ending voices to be compared too.
        if (chunk == 160)
            for (int n = 0; n < 128; ++n)
                s.noteOff (n);
    };
    for (const auto build : runnableBuilds())
    {
        for (const auto& c : cases)
        {
            auto fast = makeSynth (harmonicTemplate (c.modes));
            auto plain = makeSynth (harmonicTemplate (c.modes));
            // The two engines get the same settings and events and differ in this choice alone.
            fast->resonators = build;
            plain->resonators = ModalSynth::Resonators::plain;
            for (auto* s : { fast.get(), plain.get() })
            {
                s->blockParams.modTarget = c.modTarget;
                s->blockParams.bendStretch = c.bendStretch;
                s->blockParams.glide = c.glide;
                s->blockParams.release = 0.6;
                s->setModWheel (c.wheel);
                s->setPitchBend (c.bend);
            }
            int most = 0;
            for (int chunk = 0; chunk < 400; ++chunk)
            {
                play (*fast, c, chunk);
                play (*plain, c, chunk);
                double l1[128], r1[128], l2[128], r2[128];
                // 29 shares no factor with 128, so the chunk lengths run through 1 to 128,
                // including ones that do not fill a vector.
                const int count = 1 + (chunk * 29) % 128;
                fast->renderChunk (l1, r1, count);
                plain->renderChunk (l2, r2, count);
                const auto where = [&] {
                    return testing::Message() << ModalSynth::nameOf (build) << ", " << c.name << ", chunk " << chunk;
                };
                for (int k = 0; k < count; ++k)
                {
                    ASSERT_TRUE (sameBits (l1[k], l2[k])) << where() << " k " << k;
                    ASSERT_TRUE (sameBits (r1[k], r2[k])) << where() << " k " << k;
                }
                // Equal noise state means that the same number of draws was made. Taking them in
                // another order would show in the samples above.
                ASSERT_EQ (fast->rngState, plain->rngState) << where();
                ASSERT_EQ (fast->renderedModes, plain->renderedModes) << where();
                most = std::max (most, fast->renderedVoices);
            }
            // Guards the test itself: with fewer than 32 voices the full groups and the stealing
            // would not have been exercised.
            EXPECT_EQ (most, ModalSynth::numVoices) << "the notes must have filled every voice";
            for (int j = 0; j < ModalSynth::numVoices; ++j)
            {
                const auto &f = fast->voices[j], &p = plain->voices[j];
                ASSERT_EQ (f.active, p.active) << j;
                ASSERT_EQ (f.modeCount, p.modeCount) << j;
                for (int i = 0; i < f.modeCount; ++i)
                    ASSERT_TRUE (sameBits (f.re[i], p.re[i]) && sameBits (f.im[i], p.im[i])) << j << " " << i;
                // The exciter's own state has to agree as well, since a difference in envelope or
                // phase could stay hidden until a later chunk.
                EXPECT_TRUE (f.ex.env == p.ex.env && f.ex.phase == p.ex.phase && f.ex.lowpassState == p.ex.lowpassState
                             && f.ex.elapsed == p.ex.elapsed && f.ex.done == p.ex.done)
                    << j;
            }
        }
    }
}

TEST (ModalSynthRender, ChunkModulationValues)
{
    struct Case
    {
        const char* name;
        bool bendStretch;
        double bend, range, wheel;
        int modTarget;
        double pitch, stretch, damp, vibrato;
    };
    // Pitch is 2^(bend * range / 12). A stretch bend adds bend * range / 8 to 1, so -0.5 * 24 / 8
    // gives 1 - 1.5 = -0.5. The full wheel adds 60 to damp, 0.5 to stretch on top of the bend, or
    // sets vibrato to 0.014.
    const Case cases[] = {
        { "pitch bend up", false, 1, 2, 0, 0, std::exp2 (2.0 / 12), 1, 1, 0 },
        { "pitch bend down a fifth", false, -1, 7, 0, 0, std::exp2 (-7.0 / 12), 1, 1, 0 },
        { "stretch bend up", true, 1, 2, 0, 0, 1, 1.25, 1, 0 },
        { "stretch bend down, range 24", true, -0.5, 24, 0, 2, 1, -0.5, 1, 0 },
        { "wheel on vibrato", false, 0, 2, 1, 0, 1, 1, 1, 0.014 },
        { "wheel on damp", false, 0, 2, 1, 1, 1, 1, 61, 0 },
        { "wheel on stretch", false, 0, 2, 0.5, 2, 1, 1.25, 1, 0 },
        { "wheel on stretch over a stretch bend", true, 1, 2, 1, 2, 1, 1.75, 1, 0 },
        { "wheel on excite", false, 0, 2, 1, 3, 1, 1, 1, 0 },
        { "unknown target", false, 0, 2, 1, 9, 1, 1, 1, 0 },
    };
    for (const auto& c : cases)
    {
        ModalSynth s;
        s.blockParams.bendStretch = c.bendStretch;
        s.blockParams.bendRange = c.range;
        s.blockParams.modTarget = c.modTarget;
        s.setPitchBend (c.bend);
        s.setModWheel (c.wheel);
        double l[16], r[16];
        // No template and no note are needed: the factors are worked out once per chunk, before it
        // matters whether a voice sounds.
        s.renderChunk (l, r, 16);
        EXPECT_DOUBLE_EQ (s.pitchFactor, c.pitch) << c.name;
        EXPECT_DOUBLE_EQ (s.stretchFactor, c.stretch) << c.name;
        EXPECT_DOUBLE_EQ (s.dampFactor, c.damp) << c.name;
        EXPECT_DOUBLE_EQ (s.vibratoDepth, c.vibrato) << c.name;
        // The glide factor depends on the chunk length: 16 samples against 0.13 * 48000 = 6240
        // give exp(-16 / 6240), about 0.9974.
        EXPECT_DOUBLE_EQ (s.glideDecay, std::exp (-16 / (0.13 * 48000))) << c.name;
    }
}

// The coefficients a single mode gets: its angle is ratio^stretch * w0 * F, capped at 3 rad/sample,
// and its radius exp(decayRate * dampFactor).
TEST (ModalSynthRender, ModeCoefficientsFollowBendStretchAndDamp)
{
    struct Case
    {
        const char* name;
        bool bendStretch;
        double bend, wheel;
        int modTarget;
        double ratio, expectedAngleOverW0, dampMul;
    };
    const Case cases[] = {
        { "at rest the ratio is used as stored", false, 0, 0, 3, 2.7, 2.7, 1 },
        { "pitch bend scales every frequency", false, 1, 0, 3, 3.0, 3.0 * std::exp2 (2.0 / 12), 1 },
        { "stretch bend raises the ratio to 1.25", true, 1, 0, 3, 3.0, std::pow (3.0, 1.25), 1 },
        { "full damp wheel decays 61 times faster", false, 0, 1, 1, 2.0, 2.0, 61 },
        { "wheel on stretch", false, 0, 1, 2, 2.0, std::pow (2.0, 1.5), 1 },
    };
    for (const auto& c : cases)
    {
        auto s = makeSynth (makeTemplate ({ c.ratio }));
        s->blockParams.grain = 0;
        s->blockParams.bendStretch = c.bendStretch;
        s->blockParams.modTarget = c.modTarget;
        s->setPitchBend (c.bend);
        s->setModWheel (c.wheel);
        s->noteOn (57, 1.0);
        // One chunk of 32 samples is enough, because the coefficients are set before the samples
        // are made.
        render (*s, 32);
        const auto& v = s->voices[0];
        // The angle can be read back without ambiguity because it stays far below pi for these low
        // modes.
        const double angle = std::atan2 (v.coefIm[0], v.coefRe[0]);
        const double radius = std::hypot (v.coefRe[0], v.coefIm[0]);
        EXPECT_NEAR (angle / v.w0, c.expectedAngleOverW0, 1e-9) << c.name;
        // The logarithm turns the radius back into a rate per sample, where the damp wheel is a
        // plain factor.
        EXPECT_NEAR (std::log (radius), v.decayRate[0] * c.dampMul, 1e-12) << c.name;
        if (c.bend == 0 && c.wheel == 0)
        {
            // With nothing modulated the test asks for exact equality, so the stored ratio must
            // reach the sine and cosine without rounding from a neutral factor.
            EXPECT_EQ (v.coefRe[0], std::exp (v.decayRate[0]) * std::cos (c.ratio * v.w0));
            EXPECT_EQ (v.coefIm[0], std::exp (v.decayRate[0]) * std::sin (c.ratio * v.w0));
        }
    }
}

// The radius is kept while only the pitch moves (here a glide, every chunk): each change of a decay rate
// or of the damp wheel must still reach it.
TEST (ModalSynthRender, DecayChangesReachTheRadiusWhileThePitchGlides)
{
    struct Case
    {
        const char* name;
        int exciter, modTarget;
        void (*event) (ModalSynth&);
    };
    const Case cases[] = {
        { "release", 0, 0, [] (ModalSynth& s) { s.noteOff (57); } },
        { "pedal up", 0, 0, [] (ModalSynth& s) { s.setSustain (false); } },
        { "bow leaves the string", 3, 0, [] (ModalSynth& s) { s.noteOff (57); } },
        { "damp wheel", 0, 1, [] (ModalSynth& s) { s.setModWheel (0.5); } },
    };
    for (const auto& c : cases)
    {
        auto s = makeSynth (harmonicTemplate (6));
        // The glide fades with 0.13 s and the eight chunks last about 11 ms, so the pitch is still
        // moving at the end and the coefficients are renewed on each chunk.
        s->blockParams.glide = 0.5;
        s->blockParams.release = 0.8;
        s->blockParams.exciter = c.exciter;
        s->blockParams.modTarget = c.modTarget;
        const bool pedal = std::string (c.name) == "pedal up";
        // Pedal up needs a voice that the pedal alone holds: the pedal goes down before the note,
        // and the key is released right after it. With the key still down, lifting the pedal would
        // change nothing.
        s->setSustain (pedal);
        s->noteOn (57, 1.0);
        if (pedal)
            s->noteOff (57); // held on by the pedal alone
        const auto& v = s->voices[0];
        double pitchBefore = 0, radiusBefore = 0;
        for (int chunk = 0; chunk < 8; ++chunk)
        {
            // The event falls between two chunks after four have run, so a radius kept from before
            // is already in place and has to be replaced.
            if (chunk == 4)
            {
                pitchBefore = v.lastPitch;
                radiusBefore = std::hypot (v.coefRe[0], v.coefIm[0]);
                c.event (*s);
            }
            render (*s, 64);
            // Checked on each chunk, before and after the event, so a radius that is one chunk
            // late is caught.
            for (int i = 0; i < v.modeCount; ++i)
                ASSERT_NEAR (std::log (std::hypot (v.coefRe[i], v.coefIm[i])), v.decayRate[i] * s->dampFactor, 1e-12)
                    << c.name << " chunk " << chunk << " mode " << i;
        }
        // These two checks show that the case did what its name says; without a moving pitch the
        // shortcut under test would not be in use.
        EXPECT_NE (v.lastPitch, pitchBefore) << c.name << ": the pitch must still be moving";
        EXPECT_NE (std::hypot (v.coefRe[0], v.coefIm[0]), radiusBefore) << c.name << ": the decay must change";
    }
}

TEST (ModalSynthRender, AnglesAreCappedAtThreeRadiansPerSample)
{
    // Note 105 at 48 kHz: the ratio-5 mode sits at 2.30 rad/sample before modulation.
    struct Case
    {
        const char* name;
        int modTarget;
        double bend, wheel;
    };
    // Two octaves up would be 2.30 * 4 = 9.2 rad/sample. The stretch gives 5^1.5 * 0.461, about
    // 5.2. Both lie past pi, where the mode would fold back to a wrong pitch.
    const Case cases[] = { { "bent up two octaves", 0, 1, 0 }, { "stretched by the wheel", 2, 0, 1 } };
    for (const auto& c : cases)
    {
        auto s = makeSynth (makeTemplate ({ 5 }));
        s->blockParams.grain = 0;
        s->blockParams.bendRange = 24;
        s->blockParams.modTarget = c.modTarget;
        // Struck before the modulation is set: at 17.6 kHz the mode is below the 21120 Hz limit
        // and is created, so it is the later cap that holds it.
        s->noteOn (105, 1.0);
        ASSERT_EQ (s->voices[0].modeCount, 1);
        s->setPitchBend (c.bend);
        s->setModWheel (c.wheel);
        render (*s, 32);
        const auto& v = s->voices[0];
        EXPECT_DOUBLE_EQ (std::atan2 (v.coefIm[0], v.coefRe[0]), 3.0) << c.name;
    }
}

TEST (ModalSynthRender, VibratoSwingsThePitchOncePerChunk)
{
    auto s = makeSynth (makeTemplate ({ 1 }));
    s->setModWheel (1);
    s->noteOn (60, 1.0);
    double expectedPhase = 0;
    for (int chunk = 0; chunk < 400; ++chunk)
    {
        double l[100], r[100];
        s->renderChunk (l, r, 100);
        // The vibrato runs at 33.93 rad/s, or 5.4 Hz. A chunk of 100 samples adds about 0.0707
        // rad, so the first wrap comes at chunk 89.
        expectedPhase += 100 * 33.929200658769766 / 48000;
        // One subtraction is enough because a chunk moves the phase by far less than a turn. The
        // rest is kept, not reset to 0, so the rate does not drift.
        if (expectedPhase > twoPi)
            expectedPhase -= twoPi;
        ASSERT_DOUBLE_EQ (s->vibratoPhase, expectedPhase);
        // The phase is advanced first and then used, so even the first chunk is already off the
        // centre pitch.
        ASSERT_DOUBLE_EQ (s->voices[0].lastPitch, 1 + 0.014 * std::sin (expectedPhase));
    }

    // The phase runs on while the wheel does something else.
    s->blockParams.modTarget = int32_t (ModTarget::damp);
    const double phase = s->vibratoPhase;
    render (*s, 128);
    EXPECT_NE (s->vibratoPhase, phase);
    // Exactly 1: away from the vibrato target the swing has no depth, whatever the phase.
    EXPECT_EQ (s->voices[0].lastPitch, 1.0);
}

TEST (ModalSynthRender, GlideFadesWithAPointThirteenSecondTimeConstant)
{
    auto s = makeSynth (makeTemplate ({ 1 }));
    s->blockParams.glide = -0.3;
    s->blockParams.exciter = int32_t (ExciterType::bow); // keeps the voice whatever happens
    s->noteOn (60, 1.0);
    auto& v = s->voices[0];
    EXPECT_DOUBLE_EQ (v.glide, -0.3);

    const double step = std::exp (-128 / (0.13 * 48000));
    double env = 1;
    int chunks = 0;
    // The loop ends when the engine itself sets the glide to 0; the limit stops a glide that would
    // not end.
    while (v.glide != 0 && chunks < 10000)
    {
        render (*s, 128);
        env *= step;
        ++chunks;
        ASSERT_NEAR (v.lastPitch, 1 - 0.3 * env, 1e-12) << chunks;
    }
    // The glide is dropped at the first chunk where its size falls below 1e-6, and one chunk
    // earlier it was still above. From 0.3 that takes 615 chunks, about 1.64 s.
    EXPECT_LT (0.3 * env, 1e-6);
    EXPECT_GT (0.3 * env / step, 1e-6);
    render (*s, 128);
    EXPECT_EQ (v.lastPitch, 1.0) << "after the glide the pitch is exact";

    s->blockParams.glide = 0.3;
    s->noteOn (62, 0.5);
    // Depth follows the square of velocity: (0.3 + 0.7 * 0.25) * 0.3 = 0.1425. Voice 0 is still
    // bowed, so note 62 is placed in voice 1.
    EXPECT_DOUBLE_EQ (s->voices[1].glide, (0.3 + 0.7 * 0.25) * 0.3);
}

TEST (ModalSynthExciters, MalletPulseSpansChunksAndEnds)
{
    ModalSynth s;
    // fillExciter is called directly on a voice set up by hand, so pulse length and noise are
    // known and no resonator takes part.
    auto& v = s.voices[0];
    v.ex.type = int32_t (ExciterType::mallet);
    v.ex.pulseLength = 7;
    v.ex.noiseAmount = 0;

    // The return value tells whether the buffer holds a drive for this chunk. After 4 of 7 samples
    // the pulse is not over.
    EXPECT_TRUE (s.fillExciter (v, 4));
    EXPECT_FALSE (v.ex.done);
    double area = 0;
    for (int k = 0; k < 4; ++k)
        area += s.excBuffer[k];
    EXPECT_TRUE (s.fillExciter (v, 4));
    EXPECT_TRUE (v.ex.done) << "4 + 4 samples cover the 7-sample pulse";
    for (int k = 0; k < 3; ++k)
        area += s.excBuffer[k];
    // Past the end of the pulse the rest of the buffer has to be zeroed, or old samples would
    // strike the modes again.
    EXPECT_EQ (s.excBuffer[3], 0.0);
    EXPECT_NEAR (area, 1.0, 1e-12) << "unit area before the noise";
    // Elapsed counts whole chunks, 4 + 4, and runs past the pulse length of 7.
    EXPECT_EQ (v.ex.elapsed, 8);
    EXPECT_FALSE (s.fillExciter (v, 4));

    // Noise: one draw per pulse sample, none after.
    ModalSynth t;
    auto& w = t.voices[0];
    w.ex.type = int32_t (ExciterType::pluck);
    w.ex.pulseLength = 1;
    w.ex.noiseAmount = 0.5;
    uint32_t expected = t.rngState;
    // Works on a copy of the noise state, which then also holds the state expected after one draw.
    const double u = Mulberry32::nextFrom (expected);
    EXPECT_TRUE (t.fillExciter (w, 16));
    EXPECT_TRUE (w.ex.done);
    EXPECT_EQ (t.rngState, expected);
    // A one-sample pluck has the height 2, and noise 0.5 scales it by a factor between 0.5 and
    // 1.5. The other 15 samples of the chunk must not use up any draws.
    EXPECT_DOUBLE_EQ (t.excBuffer[0], 2.0 * (1 + 0.5 * (2 * u - 1)));
}

TEST (ModalSynthExciters, MalletEndsInItsFirstChunkAndPruningStartsAtOnce)
{
    auto s = makeSynth (makeTemplate ({ 1, 2, 3 }));
    s->blockParams.hard = 1;
    s->noteOn (60, 1.0);
    auto& v = s->voices[0];
    ASSERT_EQ (v.ex.pulseLength, 7);
    // With gain 0 the mode gains no energy from the strike, so it is the first to go as soon as
    // pruning is allowed.
    v.gain[1] = 0; // never excited: nothing to keep it
    render (*s, 64);
    EXPECT_TRUE (v.ex.done);
    // The 7-sample pulse ends inside the 64-sample chunk, and pruning runs in that same chunk
    // rather than one later.
    EXPECT_EQ (v.modeCount, 2);
    EXPECT_LT (v.level, 1.0) << "level is the summed mode energy once pruning runs";
}

TEST (ModalSynthExciters, BounceHitsTimingAndAmplitudes)
{
    ModalSynth s;
    s.blockParams.exciter = int32_t (ExciterType::bounce);
    s.blockParams.hard = 1;
    auto& v = s.voices[0];
    s.setupExciter (v, 1.0);
    v.ex.noiseAmount = 0;
    const int N = v.ex.pulseLength;

    std::vector<double> signal;
    int doneAt = -1;
    // Collects whole chunks until the exciter reports its end; two seconds is the limit in case it
    // does not.
    while (doneAt < 0 && signal.size() < 48000 * 2)
    {
        EXPECT_TRUE (s.fillExciter (v, 128));
        signal.insert (signal.end(), s.excBuffer, s.excBuffer + 128);
        if (v.ex.done)
            doneAt = int (signal.size());
    }

    // Expected starts: each gap is the previous interval times 0.7, rounded up to whole samples.
    std::vector<int> starts { 0 };
    double interval = 0.16 * 48000, amp = 1;
    for (int hit = 1; hit < 9; ++hit)
    {
        // A hit can start only on a whole sample, so each gap is rounded up while the interval
        // itself stays fractional. The gaps begin 7680, 5376, 3764.
        starts.push_back (starts.back() + int (std::ceil (interval)));
        interval *= 0.7;
    }
    EXPECT_NEAR (starts[1] / 48000.0, 0.16, 1e-9);
    EXPECT_NEAR (starts[2] / 48000.0, 0.272, 1e-4);
    EXPECT_NEAR (starts[8] / 48000.0, 0.5, 0.03) << "the last of nine hits about 0.5 s after the first";

    int hits = 0;
    // Counts each step from zero to non-zero as a hit. This works because the pulses are 7 samples
    // long and even the last gap is over 600.
    for (size_t k = 0; k < signal.size(); ++k)
        hits += (signal[k] != 0 && (k == 0 || signal[k - 1] == 0)) ? 1 : 0;
    EXPECT_EQ (hits, 9);
    for (int hit = 0; hit < 9; ++hit)
    {
        double area = 0;
        for (int j = 0; j < N; ++j)
            area += signal[size_t (starts[size_t (hit)] + j)];
        // Each hit has 0.62 times the area of the one before, so the ninth carries 0.62^8, about
        // 0.022.
        EXPECT_NEAR (area, amp, 1e-9) << hit;
        EXPECT_EQ (signal[size_t (starts[size_t (hit)] + N)], 0.0) << hit;
        amp *= 0.62;
    }
    // Done after the chunk in which the last hit's pulse is over.
    const int over = starts[8] + N + 1;
    // The end is reported at a chunk border, so doneAt may lie up to one chunk past the last pulse
    // but not before it.
    EXPECT_GE (doneAt, over);
    EXPECT_LT (doneAt - 128, over);
}

TEST (ModalSynthExciters, ContinuousEnvelopeAttackAndFortyMillisecondFade)
{
    for (int type : { 3, 4, 5 })
    {
        ModalSynth s;
        s.blockParams.exciter = type;
        s.blockParams.swell = 0; // 4 ms attack
        auto& v = s.voices[0];
        v.f0 = 220;
        s.setupExciter (v, 0.6);
        // 0.2 s is fifty times the 4 ms attack, so the envelope has settled at its target before
        // the key is let go.
        for (int i = 0; i < 75; ++i) // 0.2 s
            s.fillExciter (v, 128);
        EXPECT_NEAR (v.ex.env, 1.0, 1e-12) << type;

        v.ex.gate = false;
        int samples = 0;
        bool firstChunk = true;
        while (! v.ex.done && samples < 48000)
        {
            EXPECT_TRUE (s.fillExciter (v, 128));
            samples += 128;
            if (firstChunk)
            {
                // One chunk of the fade leaves exp(-128 / 1920), about 0.936.
                EXPECT_NEAR (v.ex.env, std::exp (-128 / (0.04 * 48000)), 1e-3) << type;
            }
            firstChunk = false;
        }
        // The exciter ends when its envelope falls below 1e-5, after 0.04 * ln(100000), about 0.46
        // s, give or take one chunk.
        EXPECT_NEAR (samples / 48000.0, 0.04 * std::log (1e5), 128 / 48000.0) << type;
        EXPECT_FALSE (s.fillExciter (v, 128));
    }
}

TEST (ModalSynthExciters, ExciteWheelSetsTheDriveLevel)
{
    for (double wheel : { 0.0, 1.0 })
    {
        ModalSynth s;
        s.blockParams.exciter = int32_t (ExciterType::rub);
        s.blockParams.modTarget = int32_t (ModTarget::excite);
        s.blockParams.swell = 0;
        s.setModWheel (wheel);
        auto& v = s.voices[0];
        s.setupExciter (v, 1.0);
        for (int i = 0; i < 75; ++i)
            s.fillExciter (v, 128);
        // The wheel moves the target level from 0.5 at rest to 1.5 at the top, so a wheel at 0
        // weakens the drive without silencing it.
        EXPECT_NEAR (v.ex.env, wheel + 0.5, 1e-9);
    }
}

TEST (ModalSynthExciters, ContinuousSignals)
{
    // Held at full envelope for 10 s of samples.
    auto run = [] (int type, double hard, double pitch) {
        ModalSynth s;
        s.blockParams.exciter = type;
        s.blockParams.hard = hard;
        auto& v = s.voices[0];
        v.f0 = 200;
        // The bow takes its period from the voice's pitch in the last chunk, so setting it here
        // stands in for a bend.
        v.lastPitch = pitch;
        s.setupExciter (v, 0.6);
        // Envelope and attack are both put at 1, so the signal has full level from the first
        // sample and the statistics need no settling time.
        v.ex.env = 1;
        v.ex.attackCoef = 1;
        std::vector<double> out;
        for (int i = 0; i < 3750; ++i)
        {
            s.fillExciter (v, 128);
            out.insert (out.end(), s.excBuffer, s.excBuffer + 128);
        }
        return out;
    };

    for (double pitch : { 1.0, 2.0 })
    {
        const auto bow = run (3, 0.5, pitch);
        int pulses = 0;
        for (double x : bow)
        {
            // A bow sample is a pulse of height 1 or nothing, plus noise of at most 0.08, so 0.5
            // separates the two.
            pulses += x > 0.5 ? 1 : 0;
            ASSERT_LE (std::abs (x - (x > 0.5 ? 1.0 : 0.0)), 0.08);
        }
        // Ten seconds at 200 Hz give 2000 pulses, or 4000 at double pitch, with one in a thousand
        // allowed for the ends.
        EXPECT_NEAR (pulses, 10 * 200 * pitch, 10 * 200 * pitch * 0.001) << "one pulse per period at F";
    }

    for (double hard : { 0.0, 1.0 })
    {
        const auto scrape = run (5, hard, 1);
        // Hardness acts by its square: 12 impulses a second at 0 and 912 at 1.
        const double rate = 12 + 900 * hard * hard;
        int impulses = 0;
        for (double x : scrape)
        {
            impulses += x != 0 ? 1 : 0;
            ASSERT_LE (std::abs (x), 1.0);
        }
        // Random arrivals scatter by the square root of their number. Five times that allows about
        // 55 around 120 and about 478 around 9120.
        EXPECT_NEAR (impulses, rate * 10, 5 * std::sqrt (rate * 10)) << hard;

        // Rub: zero-mean noise whose level the low-pass leaves roughly in place.
        const auto rub = run (4, hard, 1);
        double sum = 0, sq = 0;
        for (double x : rub)
        {
            sum += x;
            sq += x * x;
        }
        const double n = double (rub.size()), mean = sum / n, rms = std::sqrt (sq / n);
        EXPECT_LT (std::abs (mean), 0.02) << hard;
        EXPECT_GT (rms, 0.2) << hard;
        EXPECT_LT (rms, 0.6) << hard;
    }
}

TEST (ModalSynthRender, BowedNoteKeepsDrivingAndEndsAfterRelease)
{
    auto s = makeSynth (harmonicTemplate (12));
    s->blockParams.exciter = int32_t (ExciterType::bow);
    s->blockParams.swell = 1;
    s->blockParams.release = 0.5;
    s->noteOn (48, 1.0);
    auto& v = s->voices[0];
    render (*s, 48000 * 10);
    // After ten seconds an unbowed voice could have faded; here the drive keeps both the voice and
    // its 12 modes.
    EXPECT_TRUE (v.active);
    EXPECT_FALSE (v.ex.done);
    EXPECT_EQ (v.level, 1.0) << "no pruning while the bow drives";
    EXPECT_EQ (v.modeCount, 12);

    s->noteOff (48);
    // The fade takes about 0.46 s, so it must still run at 0.45 s and be over at 0.48 s.
    render (*s, int (0.45 * 48000));
    EXPECT_FALSE (v.ex.done);
    render (*s, int (0.03 * 48000));
    EXPECT_TRUE (v.ex.done);

    // Pruning begins once the bow is done; four more seconds let the half-damped modes fall below
    // its threshold.
    render (*s, 48000 * 4);
    EXPECT_FALSE (v.active) << "damped modes die and the voice ends";
    EXPECT_EQ (v.modeCount, 0);
}

TEST (ModalSynthRender, PruningRemovesDeadAndRunawayModesAndEndsTheVoice)
{
    auto s = makeSynth (harmonicTemplate (6));
    s->blockParams.exciter = int32_t (ExciterType::bow);
    s->noteOn (60, 1.0);
    auto& v = s->voices[0];
    render (*s, 128);
    v.re[2] = v.im[2] = 0; // silent but the exciter still runs: kept
    render (*s, 128);
    EXPECT_EQ (v.modeCount, 6);

    // Ends the drive by hand, which is the condition for pruning. The states are then set so that
    // modes 1, 3 and 4 each fail for another reason: no energy, energy 1e8, and not a number.
    v.ex.done = true;
    for (int i = 0; i < 6; ++i)
        v.re[i] = v.im[i] = 0.1;
    v.re[1] = v.im[1] = 0;
    v.im[3] = 1e4; // energy far past 1e6: unstable
    v.re[4] = std::numeric_limits<double>::quiet_NaN();
    const double ratio5 = v.ratio[5];
    // A single sample barely changes the states, so the energies are still about those set above.
    render (*s, 1);
    // Walking upward, entry 5 fills slot 1, then entry 4, the NaN, fills slot 3. A mode moved into
    // a freed slot must be tested in turn, or the NaN would survive.
    ASSERT_EQ (v.modeCount, 3);
    EXPECT_EQ (v.ratio[1], ratio5) << "the last mode moves into the freed slot";
    EXPECT_EQ (v.templateIndex[1], 5);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE (v.templateIndex[i] == 0 || v.templateIndex[i] == 2 || v.templateIndex[i] == 5);
    double energy = 0;
    for (int i = 0; i < 3; ++i)
        energy += v.re[i] * v.re[i] + v.im[i] * v.im[i];
    // Level is the energy of the modes that remain, summed after removal; a NaN included in it
    // would spoil the stealing score.
    EXPECT_DOUBLE_EQ (v.level, energy);
    EXPECT_EQ (s->renderedModes, 3);

    // The energy is now 2e-12 per mode, so all three go at once and the voice ends with them.
    for (int i = 0; i < 3; ++i)
        v.re[i] = v.im[i] = 1e-6;
    render (*s, 16);
    EXPECT_FALSE (v.active);
    // The voice still sounded during this chunk, so it is counted here and not in the next one.
    EXPECT_EQ (s->renderedVoices, 1) << "a voice that ends in the chunk counts as rendered";
    EXPECT_EQ (s->renderedModes, 0);
    render (*s, 16);
    EXPECT_EQ (s->renderedVoices, 0);
}

TEST (ModalSynthRender, WidthSplitsEvenModesLeftAndOddModesRight)
{
    struct Case
    {
        const char* name;
        double width;
        double amp0, amp1;
    };
    const Case cases[] = {
        { "width 1, even mode only", 1, 1, 0 },
        { "width 1, odd mode only", 1, 0, 1 },
        { "width 0, both sides alike", 0, 0.6, 0.8 },
        { "width 0.6", 0.6, 0.6, 0.8 },
    };
    for (const auto& c : cases)
    {
        auto s = makeSynth (makeTemplate ({ 1, 2.3 }, { c.amp0, c.amp1 }));
        s->blockParams.width = c.width;
        s->blockParams.exciter = int32_t (ExciterType::rub); // held: no pruning moves a mode to the other side
        s->noteOn (64, 1.0);
        const auto& v = s->voices[0];
        const auto out = render (*s, 2048);
        double l2 = 0, r2 = 0, worst = 0;
        for (size_t k = 0; k < out.left.size(); ++k)
        {
            l2 += out.left[k] * out.left[k];
            r2 += out.right[k] * out.right[k];
            // At width 0 both sides carry the same sum of modes, so dividing out the pan must
            // leave equal signals.
            if (c.width == 0)
                worst = std::max (worst, std::abs (out.left[k] / v.panL - out.right[k] / v.panR));
        }
        if (c.width == 1 && c.amp1 == 0)
        {
            // Exactly zero: a mode whose amplitude is 0 has no gain, so nothing reaches the right
            // side.
            EXPECT_EQ (r2, 0.0) << c.name;
        }
        if (c.width == 1 && c.amp0 == 0)
        {
            EXPECT_EQ (l2, 0.0) << c.name;
        }
        if (c.width == 0)
        {
            EXPECT_LT (worst, 1e-12) << c.name;
        }
        if (c.width > 0 && c.width < 1)
        {
            EXPECT_GT (l2, 0.0);
            EXPECT_GT (r2, 0.0);
        }
    }
}

TEST (ModalSynthRender, SafetyClip)
{
    struct Case
    {
        double sample;
        double expected;
    };
    // A sample at or beyond 50 in size is replaced by 0, not held at the limit. NaN goes the same
    // way, which a plain test for being too large would miss.
    const Case cases[] = {
        { 49.5, 49.5 }, { -49.5, -49.5 }, { 50.0, 0 }, { -50.0, 0 }, { 1e300, 0 }, { inf, 0 },
        { std::numeric_limits<double>::quiet_NaN(), 0 },
    };
    for (const auto& c : cases)
    {
        ModalSynth s;
        auto& v = s.voices[0];
        v.active = true;
        v.modeCount = 1;
        // The coefficients count as valid and the last factors match an engine at rest, so
        // renderChunk keeps the hand-set values instead of computing new ones.
        v.coefValid = true;
        v.coefRe[0] = 1; // a mode that holds its value: output = im every sample
        v.lastStretch = v.lastDamp = v.lastPitch = 1;
        v.im[0] = c.sample;
        v.panL = v.panR = 1;
        // A running bow prevents pruning, which would otherwise remove the huge and NaN states
        // before the clip is seen. The gain is still 0, so the bow adds nothing to the output.
        v.ex.done = false;
        v.ex.type = int32_t (ExciterType::bow);
        v.ex.gate = true;
        // Full width sends mode 0 to the left alone, so the right side shows that the clip adds
        // nothing of its own.
        s.blockParams.width = 1;
        double l[8], r[8];
        s.renderChunk (l, r, 8);
        for (int k = 0; k < 8; ++k)
        {
            EXPECT_EQ (l[k], c.expected) << c.sample;
            EXPECT_EQ (r[k], 0.0) << c.sample;
        }
    }
}

TEST (ModalSynthRender, OverlongRequestIsRenderedAsWholeChunks)
{
    auto one = makeSynth (harmonicTemplate (20));
    auto split = makeSynth (harmonicTemplate (20));
    for (auto* s : { one.get(), split.get() })
        s->noteOn (60, 1.0);
    std::vector<double> l1 (300), r1 (300);
    // 300 samples are more than one chunk holds, so they are made as 128 + 128 + 44. Equal samples
    // show that modulation is renewed at the same places as in the divided render.
    one->renderChunk (l1.data(), r1.data(), 300);
    const auto l2 = render (*split, 300, 128);
    for (int k = 0; k < 300; ++k)
        ASSERT_EQ (l1[size_t (k)], l2.left[size_t (k)]) << k;
}
