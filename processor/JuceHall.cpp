#include "processor/JuceHall.h"

#include <algorithm>
#include <new>

void JuceHall::prepare (double sampleRate, int)
{
    convolution.prepare ({ sampleRate, (juce::uint32) callSize, 2 });
    // Prepare has built every response handed over before it: none is on its way any more.
    awaited = 0;
    preparedRate = sampleRate;
}

bool JuceHall::load (const float* left, const float* right, int length, double sampleRate)
{
    if (left == nullptr || right == nullptr || length < 1)
        return false;
    juce::AudioBuffer<float> response;
    try
    {
        response.setSize (2, length);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    response.copyFrom (0, 0, left, length);
    response.copyFrom (1, 0, right, length);
    {
        const juce::SpinLock::ScopedLockType lock (pendingLock);
        std::swap (pending, response);
        pendingRate = sampleRate;
        pendingReady = true;
    }
    return true; // a response the audio thread never took is freed here, outside the lock
}

void JuceHall::process (float* left, float* right, int numSamples) noexcept
{
    takeWaitingResponse();
    for (int start = 0; start < numSamples; start += callSize)
    {
        float* channels[] = { left + start, right + start };
        const int count = std::min (numSamples - start, callSize);
        juce::dsp::AudioBlock<float> block (channels, 2, (size_t) count);
        convolution.process (juce::dsp::ProcessContextReplacing<float> (block));
    }
}

bool JuceHall::responseWaiting() noexcept
{
    if (awaited != 0 && convolution.getCurrentIRSize() != awaited)
        return true;
    if (! pendingLock.tryEnter())
        return true;
    const bool waiting = pendingReady && juce::exactlyEqual (pendingRate, preparedRate);
    pendingLock.exit();
    return waiting;
}

// Audio thread: one try, never a wait; a busy lock leaves the response for the next call.
// The convolution builds every response it is handed, one after another, and drops none: handed
// responses faster than it builds them, it would queue stale ones without end (each holding its
// memory, the newest heard ever later, and prepare building them all). So the next one waits in
// pending, where a newer one replaces it, until the last one handed over is in use.
void JuceHall::takeWaitingResponse() noexcept
{
    const int inUse = convolution.getCurrentIRSize();
    if (awaited != 0)
    {
        if (inUse != awaited)
            return;
        awaited = 0;
    }

    if (! pendingLock.tryEnter())
        return;
    // A response for another rate is left for the worker to replace: it would be resampled to a length
    // that the wait above does not know.
    if (pendingReady && juce::exactlyEqual (pendingRate, preparedRate))
    {
        // A response as long as the one in use would arrive unseen; one sample shorter (the last,
        // where the hall has died away), its arrival shows in getCurrentIRSize.
        const int length = pending.getNumSamples();
        if (length == inUse && length > 1)
            pending.setSize (pending.getNumChannels(), length - 1, true, false, true);
        awaited = pending.getNumSamples();
        convolution.loadImpulseResponse (std::move (pending), pendingRate, juce::dsp::Convolution::Stereo::yes,
                                         juce::dsp::Convolution::Trim::no, juce::dsp::Convolution::Normalise::no);
        pendingReady = false;
    }
    pendingLock.exit();
}
