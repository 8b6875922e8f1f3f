#include "processor/QueltoProcessor.h"
#include "processor/dsp/RoomFeed.h"
#include "processor/dsp/RoomSynth.h"

#include <algorithm>
#include <new>

bool QueltoProcessor::roomStep (double rate)
{
    if (! (rate > 0.0))
        return true;

    const uint32_t now = juce::Time::getMillisecondCounter();
    quelto::trackHallSettings (raw (idxRoom), raw (idxRoomDamp), seenRoom, seenDamp, roomChangeTime, now);
    if (quelto::roomRebuildDue (rate, builtRoom, builtDamp, builtRate, seenRoom, seenDamp, roomChangeTime, now))
    {
        if (! rebuildRoomResponses (rate))
            return true;
        if (threadShouldExit())
            return false;
    }

    float g[quelto::numMics];
    quelto::micGainsFrom (raw (idxMic2m), raw (idxMicAud), raw (idxMicAmb), g);
    switch (quelto::roomMixStep (g, lastMicGains, now, lastMixTime))
    {
        case quelto::RoomMixStep::unchanged:
        case quelto::RoomMixStep::later:
            return true;
        case quelto::RoomMixStep::silence:
            roomActive = false;
            break;
        case quelto::RoomMixStep::load:
            if (! handOverRoomMix (g))
                return true;
            if (! roomActive)
                roomResetPending = true;
            roomActive = true;
            break;
    }
    std::copy (g, g + quelto::numMics, lastMicGains);
    lastMixTime = now;
    return true;
}

// All three are synthesised before any is replaced, so that running out of memory leaves the
// old set whole and the next pass tries again.
bool QueltoProcessor::rebuildRoomResponses (double rate)
{
    try
    {
        std::vector<float> left[quelto::numMics], right[quelto::numMics];
        quelto::synthesizeRoomIRs (rate, seenRoom, seenDamp, left, right);
        for (int i = 0; i < quelto::numMics; ++i)
        {
            roomIrLeft[i].swap (left[i]);
            roomIrRight[i].swap (right[i]);
        }
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    builtRoom = seenRoom;
    builtDamp = seenDamp;
    builtRate = rate;
    lastMicGains[0] = -1.0f;
    return true;
}

// The convolution's loading calls must come from the thread that runs it, so the mix waits in
// pendingRoomIr for the audio thread (takeWaitingRoomIr) instead of being loaded from here.
bool QueltoProcessor::handOverRoomMix (const float (&g)[quelto::numMics])
{
    juce::AudioBuffer<float> mix;
    try
    {
        mix.setSize (2, (int) quelto::roomMixLength (roomIrLeft, g));
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    mix.clear();
    quelto::mixRoomResponses (roomIrLeft, roomIrRight, g, mix.getWritePointer (0), mix.getWritePointer (1));
    {
        const juce::SpinLock::ScopedLockType lock (roomIrLock);
        std::swap (pendingRoomIr, mix);
        pendingRoomIrRate = builtRate;
        roomIrReady = true;
    }
    return true; // a mix the audio thread never took is freed here, outside the lock
}

// Audio thread: one try, never a wait; a busy lock leaves the mix for the next block.
// The convolution builds every response it is handed, one after another, and drops none: handed
// mixes faster than it builds them, it would queue stale ones without end (each holding its memory,
// the newest heard ever later, and prepare building them all). So the next mix waits in
// pendingRoomIr, where a newer one replaces it, until the last one handed over is in use.
void QueltoProcessor::takeWaitingRoomIr() noexcept
{
    const int inUse = roomConvolution.getCurrentIRSize();
    if (roomIrAwaited != 0)
    {
        if (inUse != roomIrAwaited)
            return;
        roomIrAwaited = 0;
    }

    if (! roomIrLock.tryEnter())
        return;
    // A mix for another rate is left for the worker to replace: it would be resampled to a length
    // that the wait above does not know.
    if (roomIrReady && juce::exactlyEqual (pendingRoomIrRate, workerSampleRate.load()))
    {
        // A response as long as the one in use would arrive unseen; one sample shorter (the last,
        // where the hall has died away), its arrival shows in getCurrentIRSize.
        const int length = pendingRoomIr.getNumSamples();
        if (length == inUse && length > 1)
            pendingRoomIr.setSize (pendingRoomIr.getNumChannels(), length - 1, true, false, true);
        roomIrAwaited = pendingRoomIr.getNumSamples();
        roomConvolution.loadImpulseResponse (std::move (pendingRoomIr), pendingRoomIrRate,
                                             juce::dsp::Convolution::Stereo::yes, juce::dsp::Convolution::Trim::no,
                                             juce::dsp::Convolution::Normalise::no);
        roomIrReady = false;
    }
    roomIrLock.exit();
}
