/*
 * Decides when the hall responses need new synthesis or a new mix, and does the mixing. All state
 * belongs to the caller and is passed in: trackHallSettings records movement, roomRebuildDue reads
 * that record, and roomMixStep picks what to do with the microphone gains. Only for a load are
 * roomMixLength and then mixRoomResponses needed.
 */
#include "processor/dsp/RoomFeed.h"

#include <algorithm>

namespace quelto
{

namespace
{
inline bool same (double a, double b) noexcept { return a == b; }

// Holds across the wrap: now = 5 and then = 4294967290 give 11.
inline uint32_t since (uint32_t now, uint32_t then) noexcept { return now - then; }

inline bool audible (float g) noexcept { return g >= micAudibleGain; }
} // namespace

void trackHallSettings (double room, double damp, double& seenRoom, double& seenDamp, int64_t& roomChangeTime,
                        uint32_t now) noexcept
{
    if (same (room, seenRoom) && same (damp, seenDamp))
        return;
    seenRoom = room;
    seenDamp = damp;
    roomChangeTime = now;
}

bool roomRebuildDue (double rate, double builtRoom, double builtDamp, double builtRate, double seenRoom,
                     double seenDamp, int64_t roomChangeTime, uint32_t now) noexcept
{
    // A negative builtRoom marks that nothing is built; this case and a new rate skip the settling
    // time.
    if (builtRoom < 0.0 || ! same (builtRate, rate))
        return true;
    // Compared with the built values, so settings that return to them before the wait is over
    // cause no rebuild.
    const bool moved = ! same (seenRoom, builtRoom) || ! same (seenDamp, builtDamp);
    return moved && since (now, uint32_t (roomChangeTime)) >= roomSettleMs;
}

void micGainsFrom (float mic2m, float micAud, float micAmb, float (&g)[numMics]) noexcept
{
    const float v[numMics] = { mic2m, micAud, micAmb };
    for (int i = 0; i < numMics; ++i)
        g[i] = 2.0f * v[i] * v[i];
}

RoomMixStep roomMixStep (const float (&g)[numMics], const float (&lastMicGains)[numMics], uint32_t now,
                         uint32_t lastMixTime) noexcept
{
    bool equal = true;
    for (int i = 0; i < numMics; ++i)
        equal = equal && g[i] == lastMicGains[i];
    if (equal)
        return RoomMixStep::unchanged;
    // A negative last gain never equals a squared one, so the forced mix passes the equality test
    // above as well as this wait.
    if (lastMicGains[0] >= 0.0f && since (now, lastMixTime) < roomMixIntervalMs)
        return RoomMixStep::later;
    if (std::none_of (g, g + numMics, audible))
        return RoomMixStep::silence;
    return RoomMixStep::load;
}

size_t roomMixLength (const std::vector<float>* irLeft, const float (&g)[numMics]) noexcept
{
    // Only the left responses are measured, so the right ones must not be longer or
    // mixRoomResponses would write past outR.
    size_t m = 1;
    for (int i = 0; i < numMics; ++i)
        if (audible (g[i]))
            m = std::max (m, irLeft[i].size());
    return m;
}

void mixRoomResponses (const std::vector<float>* irLeft, const std::vector<float>* irRight,
                       const float (&g)[numMics], float* outL, float* outR) noexcept
{
    for (int i = 0; i < numMics; ++i)
    {
        if (! audible (g[i]))
            continue;
        for (size_t k = 0; k < irLeft[i].size(); ++k)
            outL[k] += g[i] * irLeft[i][k];
        for (size_t k = 0; k < irRight[i].size(); ++k)
            outR[k] += g[i] * irRight[i][k];
    }
}

} // namespace quelto
