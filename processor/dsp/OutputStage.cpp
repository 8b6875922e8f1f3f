/*
 * Takes one segment from the voice and body signals to the output samples. processSegment first
 * sums both signals into a single-precision mix, then convolves a copy of that mix when a hall is
 * active, and last levels, clips and writes dry mix plus hall. prepare has to come first, since it
 * solves the compressor curve and sets the smoothing rates; setTargets then only moves the goals
 * the gains glide to. Gains and compressor envelope carry over from one segment to the next, so
 * segments must be processed in playing order.
 */
#include "processor/dsp/OutputStage.h"

#include "shapes/ShapeTypes.h"

#include <algorithm>
#include <cmath>

namespace quelto
{

namespace
{
constexpr double halfPi = pi / 2.0;
// Scales the curve so that an input of ±1 comes out at exactly ±1; without it the peak would be
// tanh (1.2), about 0.83.
const double softClipNorm = 1.0 / std::tanh (1.2);

// Leaves p = low with value low and slope 1, so it joins the uncompressed line without a corner,
// then flattens towards low + 1 / k.
double kneeCurveAt (double p, double low, double k) noexcept
{
    return low + (1.0 - std::exp (-k * (p - low))) / k;
}

double levelDb (double p, double low, double k) noexcept
{
    const double f = kneeCurveAt (p, low, k);
    return f > 0.0 ? 20.0 * std::log10 (f) : -1000.0;
}

// One step covers the share of the gap that leaves 1/e, about 37 %, after the given time: 0.002 s
// at 48000 Hz gives about 0.0104.
double smoothingCoeff (double seconds, double sampleRate) noexcept
{
    return 1.0 - std::exp (-1.0 / (seconds * sampleRate));
}
} // namespace

void OutputStage::prepare (double sampleRate, float vol) noexcept
{
    kneeLow = 0.251188643150958;
    ratioSlope = 1.0 / 6.0;
    kneeHighDb = -4.0;
    kneeHigh = 0.6309573444801932;

    // The knee's curvature is found so that its slope in dB meets the ratio line where the knee ends.
    const double stepDb = 20.0 * std::log10 (1.001);
    const auto endSlope = [&] (double k) {
        return (levelDb (1.001 * kneeHigh, kneeLow, k) - levelDb (kneeHigh, kneeLow, k)) / stepDb;
    };
    // Bisection on a logarithmic scale: a larger k bends harder, so a slope below the target
    // lowers hi. The search settles near k = 5.9.
    double lo = 0.1, hi = 10000.0, k = 5.0;
    for (int i = 0; i < 15; ++i)
    {
        if (endSlope (k) < ratioSlope)
            hi = k;
        else
            lo = k;
        k = std::sqrt (lo * hi);
    }
    kneeCurve = k;
    kneeOutDb = levelDb (kneeHigh, kneeLow, k);
    // Full scale lies 4 dB above the knee's end, which adds 4 / 6 dB at this slope; changing
    // kneeHighDb or ratioSlope means changing this constant too. The exponent 0.6 then gives back
    // 60 % of the full-scale reduction in dB.
    const double fullScaleOut = std::pow (10.0, (kneeOutDb + 0.6666666666666666) / 20.0);
    makeupGain = std::pow (1.0 / fullScaleOut, 0.6);

    attackCoeff = smoothingCoeff (0.002, sampleRate);
    releaseCoeff = smoothingCoeff (0.25, sampleRate);
    envelope = 1.0;

    const double glide = smoothingCoeff (0.02, sampleRate);
    const double volumeNow = double (vol) * 0.85;
    // dry and volume start at their resting values, so playback does not begin with a fade; close
    // rises from 0 once setTargets has run.
    dry = { 1.0, 1.0, glide };
    body = { 0.0, 0.0, glide };
    volume = { volumeNow, volumeNow, glide };
    close = { 0.0, 0.0, glide };
}

void OutputStage::setTargets (int bodyIndex, float bodyMix, float vol, float micClose) noexcept
{
    const double m = bodyMix;
    // Body 0 means none: the dry signal stays whole. Otherwise a full mix of 1 leaves 0.45 dry
    // under 2.2 of body.
    dry.target = bodyIndex != 0 ? 1.0 - 0.55 * m : 1.0;
    body.target = bodyIndex != 0 ? 2.2 * m : 0.0;
    volume.target = double (vol) * 0.85;
    const double v = micClose;
    close.target = 2.0 * v * v;
}

void OutputStage::mix (const OutputSegment& seg) noexcept
{
    for (int i = 0; i < seg.numSamples; ++i)
    {
        const double d = dry.next();
        const double b = body.next();
        const double v = volume.next();
        seg.mixL[i] = (float) ((seg.voiceL[i] * d + seg.bodyL[i] * b) * v);
        seg.mixR[i] = (float) ((seg.voiceR[i] * d + seg.bodyR[i] * b) * v);
    }
}

bool OutputStage::runHall (const OutputSegment& seg, HallReverb& hall, HallState state) noexcept
{
    if (! state.roomActive.load())
    {
        state.roomWasActive = false;
        return false;
    }
    // A hall coming back from silence must not replay the tail it held when it stopped; the worker's
    // pending flag catches a switch off and on that this segment never saw.
    if (! state.roomWasActive)
        hall.reset();
    else if (state.roomResetPending.exchange (false))
        hall.reset();

    // The hall works in place on this copy because finish still needs the untouched mix for the
    // close microphone.
    std::copy (seg.mixL, seg.mixL + seg.numSamples, seg.roomL);
    std::copy (seg.mixR, seg.mixR + seg.numSamples, seg.roomR);
    hall.process (seg.roomL, seg.roomR, seg.numSamples);
    state.roomWasActive = true;
    // Before its first response the convolution holds a one-sample identity: that is no hall.
    return hall.responseLength() >= 2;
}

double OutputStage::kneeOutput (double peak) const noexcept
{
    if (peak < kneeLow)
        return peak;
    if (peak < kneeHigh)
        return kneeCurveAt (peak, kneeLow, kneeCurve);
    // Straight line in dB from the knee's end: at kneeHigh it yields kneeOutDb, and every 6 dB
    // more input adds 1 dB of output.
    return std::pow (10.0, ((20.0 * std::log10 (peak) - kneeHighDb) * ratioSlope + kneeOutDb) / 20.0);
}

double OutputStage::wantedGain (double peak) const noexcept
{
    // Near silence keeps unity gain, which also avoids dividing by zero.
    if (peak <= 0.0001)
        return 1.0;
    return std::min (kneeOutput (peak) / peak, 1.0);
}

double OutputStage::clip (double y) noexcept
{
    return std::tanh (1.2 * std::clamp (y, -1.0, 1.0)) * softClipNorm;
}

void OutputStage::finish (const float* mixL, const float* mixR, const float* roomL, const float* roomR,
                          float* outL, float* outR, int numSamples, std::atomic<float>* scopeRing,
                          int& scopePos) noexcept
{
    for (int i = 0; i < numSamples; ++i)
    {
        const double c = close.next();
        double xL = mixL[i] * c;
        double xR = mixR[i] * c;
        if (roomL != nullptr)
        {
            xL += roomL[i];
            xR += roomR[i];
        }

        // The louder channel sets one gain for both, so the stereo image holds. Gains are smoothed
        // as a fraction of a quarter circle: 0.5 becomes 1/3, and the sine below turns it back.
        // asin needs an argument of at most 1, which wantedGain's cap ensures.
        const double t = std::asin (wantedGain (std::max (std::abs (xL), std::abs (xR)))) / halfPi;
        // A falling gain uses the fast attack rate, a recovering one the slow release.
        envelope += (t - envelope) * (envelope > t ? attackCoeff : releaseCoeff);
        const double gain = std::sin (envelope * halfPi) * makeupGain;

        const double yL = clip (xL * gain);
        const double yR = clip (xR * gain);
        if (outL != nullptr)
            outL[i] = (float) yL;
        if (outR != nullptr)
            outR[i] = (float) yR;
        scopeRing[scopePos].store ((float) ((yL + yR) * 0.5), std::memory_order_relaxed);
        scopePos = (scopePos + 1) % scopeSize;
    }
}

void OutputStage::processSegment (const OutputSegment& seg, HallReverb& hall, HallState hallState,
                                  std::atomic<float>* scopeRing, int& scopePos) noexcept
{
    mix (seg);
    const bool useRoom = runHall (seg, hall, hallState);
    finish (seg.mixL, seg.mixR, useRoom ? seg.roomL : nullptr, useRoom ? seg.roomR : nullptr, seg.outL, seg.outR,
            seg.numSamples, scopeRing, scopePos);
}

} // namespace quelto
