#include "processor/QueltoProcessor.h"
#include "processor/dsp/RoomFeed.h"

#include <cmath>

// Offline the host waits for every block anyway, so a block may wait for the worker: a render then
// starts with the program, the modes and the hall it asks for instead of catching up on them while
// it runs. In real time none of this is called.

// Worker: the responses are built for this rate from the current hall settings, and the current
// microphone mix has been handed over (or found silent).
bool QueltoProcessor::hallCompleteFor (double rate) const noexcept
{
    using juce::exactlyEqual;
    if (! (rate > 0.0) || builtRoom < 0.0 || ! exactlyEqual (builtRate, rate) || ! exactlyEqual (seenRoom, builtRoom)
        || ! exactlyEqual (seenDamp, builtDamp))
        return false;
    float g[quelto::numMics];
    quelto::micGainsFrom (raw (idxMic2m), raw (idxMicAud), raw (idxMicAmb), g);
    return quelto::roomMixStep (g, lastMicGains, 0, 0) == quelto::RoomMixStep::unchanged;
}

bool QueltoProcessor::workerBehindOffline (double rate) noexcept
{
    if (programChangesApplied.load() != programChangesReceived.load() || ! engineTemplateParams.has_value()
        || ! sameTemplateParams (*engineTemplateParams, templateSnapshot(), true))
    {
        // Whatever the worker says of the hall from now on must come from a pass that began after
        // this: the pass under way may be applying the program, or building for older values.
        offlineTrustedPasses = workerPasses.load() + 2;
        return true;
    }
    if ((int32_t) (workerPasses.load() - offlineTrustedPasses) < 0)
        return true;

    // Once the hall sounds, a new response is taken up as in real time; before, the render waits for it.
    if (roomWasActive)
        return false;
    return ! juce::exactlyEqual (hallSettledRate.load(), rate) || roomConvolution->responseWaiting();
}

void QueltoProcessor::awaitWorkerOffline (double rate)
{
    if (offlineWaitGaveUp)
        return;

    const auto start = juce::Time::getMillisecondCounter();
    while (workerBehindOffline (rate))
    {
        // A worker that cannot keep up is not waited for again until the next prepareToPlay.
        if (juce::Time::getMillisecondCounter() - start >= offlineWaitLimitMs)
        {
            offlineWaitGaveUp = true;
            return;
        }
        notify();
        juce::Thread::sleep (1);

        adoptWaitingTemplate();
        if (! roomWasActive && roomConvolution->responseWaiting())
        {
            // The convolution takes a new response up in its own processing only. Silence run through
            // it is never heard: the output stage resets it when the hall starts sounding.
            roomBuffer.clear();
            roomConvolution->process (roomBuffer.getWritePointer (0), roomBuffer.getWritePointer (1),
                                      roomBuffer.getNumSamples());
        }
    }
}
