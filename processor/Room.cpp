/*
 * The worker's share of the room sound: it turns the room settings into one impulse response set
 * per microphone, then mixes these by the microphone gains into the single stereo response that
 * the hall convolves with. Settings and gains are recorded as done only once their step has
 * succeeded, so a postponed or failed step comes up again on a later pass.
 */
#include "processor/QueltoProcessor.h"
#include "processor/dsp/RoomFeed.h"
#include "processor/dsp/RoomSynth.h"

#include <algorithm>
#include <new>

bool QueltoProcessor::roomStep (double rate)
{
    roomConvolution->service();
    // Written this way round so that a NaN is turned away as well as the initial rate of 0.
    if (! (rate > 0.0))
        return true;

    const uint32_t now = juce::Time::getMillisecondCounter();
    quelto::trackHallSettings (raw (idxRoom), raw (idxRoomDamp), seenRoom, seenDamp, roomChangeTime, now);
    if (quelto::roomRebuildDue (rate, builtRoom, builtDamp, builtRate, seenRoom, seenDamp, roomChangeTime, now))
    {
        if (! rebuildRoomResponses (rate))
            return true;
        // A stop request may have come during the synthesis; false makes run() return at once.
        if (threadShouldExit())
            return false;
    }

    float g[quelto::numMics];
    quelto::micGainsFrom (raw (idxMic2m), raw (idxMicAud), raw (idxMicAmb), g);
    switch (quelto::roomMixStep (g, lastMicGains, now, lastMixTime))
    {
        case quelto::RoomMixStep::unchanged:
        case quelto::RoomMixStep::later:
            // Leaves lastMicGains as it was, so a mix put off until later still counts as a change
            // on the next pass.
            return true;
        case quelto::RoomMixStep::silence:
            roomActive = false;
            break;
        case quelto::RoomMixStep::load:
            if (! handOverRoomMix (g))
                return true;
            // Set before roomActive, so that a thread which sees the room switched on also finds
            // the reset request. A new mix for a room already active asks for none.
            if (! roomActive)
                roomResetPending = true;
            roomActive = true;
            break;
    }
    // Reached only after silence or an accepted load.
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
    // Back to the starting mark, so that the new responses are mixed and loaded even if no
    // microphone gain has moved.
    lastMicGains[0] = -1.0f;
    return true;
}

bool QueltoProcessor::handOverRoomMix (const float (&g)[quelto::numMics])
{
    std::vector<float> left, right;
    try
    {
        // Measured on the left responses alone, but it sizes both sides.
        const size_t length = quelto::roomMixLength (roomIrLeft, g);
        left.assign (length, 0.0f);
        right.assign (length, 0.0f);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    quelto::mixRoomResponses (roomIrLeft, roomIrRight, g, left.data(), right.data());
    // Passes on the rate the responses were synthesised at. If the hall refuses the load, roomStep
    // records nothing and offers the mix again.
    return roomConvolution->load (left.data(), right.data(), (int) left.size(), builtRate);
}
