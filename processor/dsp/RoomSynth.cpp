/*
 * Builds a stereo impulse response for each microphone from three parts: a direct tap, scattered
 * early reflections and a decaying noise tail. synthesizeRoomIRParts renders the parts at
 * arbitrary level into buffers of equal length, and synthesizeRoomIR scales each to its configured
 * energy before summing. The random streams are seeded and drawn in a fixed order, so equal inputs
 * give equal responses; adding or moving a draw changes everything after it.
 */
#include "processor/dsp/RoomSynth.h"

#include "shapes/Mulberry32.h"

#include <algorithm>
#include <cmath>

namespace quelto
{

namespace
{
void addDirect (const MicConfig& cfg, double sampleRate, std::vector<float>& part)
{
    if (! (cfg.directE > 0.0))
        return;
    const auto n = (int64_t) part.size();
    // Travel time at 343 m/s in whole samples: 1 m at 48000 Hz gives 139. Taps beyond the buffer
    // are dropped.
    const auto d = (int64_t) std::floor ((cfg.distance / 343.0) * sampleRate);
    const auto tap = [&] (int64_t index, float value) {
        if (index >= 0 && index < n)
            part[(size_t) index] += value;
    };
    if (cfg.smear)
    {
        tap (d, 0.2f);
        tap (d + 1, 0.3f);
        tap (d + 2, 0.3f);
        tap (d + 3, 0.2f);
    }
    else
    {
        tap (d, 1.0f);
    }
}

void addEarly (const MicConfig& cfg, double sampleRate, Mulberry32& rng, std::vector<float>& part)
{
    const auto last = (int64_t) part.size() - 1;
    const double span = cfg.earlyMax - cfg.earlyMin;
    for (int r = 0; r < cfg.nEarly; ++r)
    {
        // Drawn in separate statements to fix their order: time, sign, then size.
        const double u1 = rng.next();
        const double u2 = rng.next();
        const double u3 = rng.next();
        // The power pulls reflections towards the start: a draw of 0.5 lands at about 0.44 of the
        // span.
        const double time = cfg.earlyMin + span * std::pow (u1, 1.2);
        // Times past the end collect on the last sample; the buffer must hold at least one.
        const auto index = std::clamp ((int64_t) std::floor (sampleRate * time), int64_t (0), last);
        const double amplitude = u2 < 0.5 ? -(0.4 + u3) : 0.4 + u3;
        part[(size_t) index] += std::exp (-(time - cfg.earlyMin) / (span + 0.001)) * amplitude;
    }
}

double energy (const std::vector<float>& part) noexcept
{
    double s = 0.0;
    for (float x : part)
        s += double (x) * double (x);
    return s;
}

void addScaled (const std::vector<float>& part, double targetEnergy, std::vector<float>& out)
{
    if (! (targetEnergy > 0.0))
        return;
    const double s = energy (part);
    if (! (s > 0.0))
        return;
    // Energy grows with the square of the gain, hence the root: a part of energy 4 with target 1
    // is scaled by 0.5. Silent parts returned above, so s is never zero here.
    const auto g = (float) std::sqrt (targetEnergy / s);
    for (size_t k = 0; k < out.size(); ++k)
        out[k] += g * part[k];
}
} // namespace

int roomIRLength (const MicConfig& cfg, double sampleRate, double decaySeconds) noexcept
{
    // The tail runs 15 % past the decay time, by which point the middle band is about 69 dB down.
    const double n = std::floor (sampleRate * (decaySeconds * 1.15 + cfg.lateOnset));
    // Written so that a NaN or a negative time still gives one sample, never an undefined cast.
    return n >= 1.0 ? (int) std::min (n, 2147483647.0) : 1;
}

void synthesizeRoomIRParts (const MicConfig& cfg, double sampleRate, double decaySeconds, double darkness,
                            int noiseSeed, RoomIRParts& left, RoomIRParts& right)
{
    const double a400 = std::exp (-2513.2741228718346 / sampleRate);
    const double a3500 = std::exp (-21991.14857512855 / sampleRate);
    RoomNoise noise (noiseSeed);
    // The cap keeps the high band's decay at no less than a fifth of decaySeconds, so its rate
    // stays finite and negative.
    const double damp = std::min (darkness + cfg.extraDamp, 1.0);
    const int n = roomIRLength (cfg, sampleRate, decaySeconds);

    // exp (-6.9) is about 0.001, so each band falls 60 dB in its own time. With 2 s and damp 1,
    // lows take 2.5 s and highs 0.4 s.
    const double rateLow = -6.9 / (decaySeconds * (1.0 + 0.25 * damp));
    const double rateMid = -6.9 / decaySeconds;
    const double rateHigh = -6.9 / (decaySeconds * (1.0 - 0.8 * damp));

    for (RoomIRParts* p : { &left, &right })
    {
        p->direct.assign ((size_t) n, 0.0f);
        p->early.assign ((size_t) n, 0.0f);
        p->late.assign ((size_t) n, 0.0f);
    }

    const auto k0 = (int64_t) std::floor (sampleRate * cfg.lateOnset);
    double lp400[2] = { 0.0, 0.0 }, lp3500[2] = { 0.0, 0.0 };
    float* late[2] = { left.late.data(), right.late.data() };
    for (int64_t k = std::max (k0, int64_t (0)); k < n; ++k)
    {
        const double t = double (k - k0) / sampleRate;
        const double fade = 1.0 - std::exp (-t / cfg.lateFade);
        const double n0 = noise.next();
        const double eLow = std::exp (t * rateLow);
        // Shared by both channels and blended with a draw of their own: stereo 0 makes the tails
        // identical, stereo 1 independent.
        const double eMid = std::exp (t * rateMid);
        const double eHigh = std::exp (t * rateHigh);
        for (int c = 0; c < 2; ++c)
        {
            const double nc = noise.next();
            const double x = (1.0 - cfg.stereo) * n0 + cfg.stereo * nc;
            lp3500[c] += (1.0 - a3500) * (x - lp3500[c]);
            lp400[c] += (1.0 - a400) * (x - lp400[c]);
            // The two lowpasses split x into three bands that add up to x again, so before the
            // decays separate them the noise passes unchanged apart from the fade.
            late[c][k] = (float) (fade * (eLow * lp400[c] + eMid * (lp3500[c] - lp400[c]) + eHigh * (x - lp3500[c])));
        }
    }

    // One stream for both channels: the right one continues where the left one stopped.
    Mulberry32 rng (uint32_t (cfg.seed));
    addDirect (cfg, sampleRate, left.direct);
    if (cfg.nEarly >= 1)
        addEarly (cfg, sampleRate, rng, left.early);
    addDirect (cfg, sampleRate, right.direct);
    if (cfg.nEarly >= 1)
        addEarly (cfg, sampleRate, rng, right.early);
}

void synthesizeRoomIR (const MicConfig& cfg, double sampleRate, double decaySeconds, double darkness,
                       std::vector<float>& left, std::vector<float>& right, int noiseSeed)
{
    RoomIRParts partsL, partsR;
    synthesizeRoomIRParts (cfg, sampleRate, decaySeconds, darkness, noiseSeed, partsL, partsR);
    const size_t n = partsL.late.size();
    // Left and right are scaled separately, so both reach the same energy per part however their
    // random draws turned out.
    for (auto [parts, out] : { std::pair { &partsL, &left }, std::pair { &partsR, &right } })
    {
        out->assign (n, 0.0f);
        addScaled (parts->direct, cfg.directE, *out);
        addScaled (parts->early, cfg.earlyE, *out);
        addScaled (parts->late, cfg.lateE, *out);
    }
}

void synthesizeRoomIRs (double sampleRate, double decaySeconds, double darkness, std::vector<float> (&left)[numMics],
                        std::vector<float> (&right)[numMics])
{
    // Each microphone gets its own noise seed, so the tails do not repeat one another when mixed.
    for (int i = 0; i < numMics; ++i)
        synthesizeRoomIR (micConfigs[i], sampleRate, decaySeconds, darkness, left[i], right[i], roomNoiseSeedBase + i);
}

} // namespace quelto
