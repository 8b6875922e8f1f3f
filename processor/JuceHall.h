#pragma once

#include "processor/dsp/HallReverb.h"

#include <juce_dsp/juce_dsp.h>

// The hall on JUCE's convolution, for builds without zita-convolver. JUCE builds each response on
// its own background thread; its loading calls must come from the thread that runs it, so a
// response handed over by the worker waits here for the audio thread.
class JuceHall final : public quelto::HallReverb
{
public:
    // The most the convolution is given per call, whatever block the host announces: its head's
    // transform is twice this long and runs on every call, however few samples the call brings.
    static constexpr int callSize = 512;

    void prepare (double sampleRate, int maximumBlock) override;
    void release() override {}
    bool load (const float* left, const float* right, int length, double sampleRate) override;
    void reset() noexcept override { convolution.reset(); }
    void process (float* left, float* right, int numSamples) noexcept override;
    int responseLength() const noexcept override { return convolution.getCurrentIRSize(); }
    bool responseWaiting() noexcept override;

    // --- the hand-over, reachable for tests ---
    void takeWaitingResponse() noexcept;

    juce::SpinLock pendingLock;
    juce::AudioBuffer<float> pending;
    double pendingRate = 0.0;
    bool pendingReady = false;
    // Audio thread only: the length of the response last handed to the convolution while it has not
    // yet put it in use (0: none on its way).
    int awaited = 0;
    double preparedRate = 0.0;

    // Two stages, both without latency: the tail's long partitions keep a 12 s hall affordable.
    juce::dsp::Convolution convolution { juce::dsp::Convolution::NonUniform { 8192 } };
};
