#pragma once

#include "processor/dsp/HallReverb.h"

#include <atomic>
#include <cstdint>

namespace quelto
{

// A gain gliding towards its target with a one-pole smoother, stepped once per sample.
struct SmoothedGain
{
    double current = 0.0;
    double target = 0.0;
    double coeff = 0.0;

    double next() noexcept
    {
        current += (target - current) * coeff;
        return current;
    }
};

// The worker's hall flags and the segment's own memory of them.
struct HallState
{
    const std::atomic<bool>& roomActive;
    std::atomic<bool>& roomResetPending;
    bool& roomWasActive;
};

// Where one segment's samples come from and go to. All pointers start at the segment's first sample;
// outR is null when the host buffer has a single channel (outL too when it has none).
struct OutputSegment
{
    const double* voiceL;
    const double* voiceR;
    const double* bodyL;
    const double* bodyR;
    float* mixL;
    float* mixR;
    float* roomL;
    float* roomR;
    float* outL;
    float* outR;
    int numSamples;
};

// Mix, hall, close microphone, linked compressor and soft clipper. Audio thread only; allocates nothing.
class OutputStage
{
public:
    static constexpr int scopeSize = 4096;

    void prepare (double sampleRate, float vol) noexcept;

    // Once per block, from the raw values of "body", "bodyMix", "vol" and "micClose".
    void setTargets (int body, float bodyMix, float vol, float micClose) noexcept;

    // Writes seg.outL/outR, stores every output sample's channel mean in scopeRing and advances scopePos.
    void processSegment (const OutputSegment& seg, HallReverb& hall, HallState hallState,
                         std::atomic<float>* scopeRing, int& scopePos) noexcept;

    // --- the steps of processSegment, public so that tests can reach them ---
    // Gliding dry, body and volume gains into the single-precision mix.
    void mix (const OutputSegment& seg) noexcept;
    // Runs the hall over a copy of the mix when the worker has one loaded; true when it is to be heard.
    static bool runHall (const OutputSegment& seg, HallReverb& hall, HallState hallState) noexcept;
    // Close microphone plus room (roomL/roomR null: no room), compressor, clip, output and scope.
    void finish (const float* mixL, const float* mixR, const float* roomL, const float* roomR, float* outL,
                 float* outR, int numSamples, std::atomic<float>* scopeRing, int& scopePos) noexcept;

    double kneeOutput (double peak) const noexcept;
    // The compressor's wanted gain for a peak level, 0..1.
    double wantedGain (double peak) const noexcept;
    // Hard clip to ±1, then the normalised tanh curve.
    static double clip (double y) noexcept;

    double kneeLow = 0.0;
    double ratioSlope = 0.0;
    double kneeCurve = 0.0;
    double kneeHighDb = 0.0;
    double kneeHigh = 0.0;
    double kneeOutDb = 0.0;
    double makeupGain = 1.0;
    double attackCoeff = 0.0;
    double releaseCoeff = 0.0;
    double envelope = 1.0;
    SmoothedGain dry { 1.0, 1.0, 0.0 };
    SmoothedGain body;
    SmoothedGain volume;
    SmoothedGain close;
};

} // namespace quelto
