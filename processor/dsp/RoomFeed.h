#pragma once

#include "processor/dsp/RoomSynth.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quelto
{

// The worker's decisions about the hall, kept apart from the processor so that they can be driven
// with a made-up clock. Times are 32-bit millisecond-counter values compared through their
// unsigned difference, so the counter's wrap does not matter.

inline constexpr uint32_t roomSettleMs = 200;
inline constexpr uint32_t roomMixIntervalMs = 40;
inline constexpr float micAudibleGain = 1e-6f;

// Remembers when the hall settings last moved (a NaN always counts as a move).
void trackHallSettings (double room, double damp, double& seenRoom, double& seenDamp, int64_t& roomChangeTime,
                        uint32_t now) noexcept;

// True when the three responses must be synthesised again: none yet, a new rate, or hall settings
// that differ from the built ones and have stayed put for roomSettleMs.
bool roomRebuildDue (double rate, double builtRoom, double builtDamp, double builtRate, double seenRoom,
                     double seenDamp, int64_t roomChangeTime, uint32_t now) noexcept;

// Fader levels to mix gains, single precision as the mix uses them (0.707 gives about 1).
void micGainsFrom (float mic2m, float micAud, float micAmb, float (&g)[numMics]) noexcept;

enum class RoomMixStep
{
    unchanged, // the gains are those of the last mix
    later,     // too soon after the last mix; a later pass takes the change up
    silence,   // no microphone is audible: the hall stops
    load       // mix the responses and load them
};

// lastMicGains[0] < 0 forces a mix at once (right after a rebuild).
RoomMixStep roomMixStep (const float (&g)[numMics], const float (&lastMicGains)[numMics], uint32_t now,
                         uint32_t lastMixTime) noexcept;

// Length of the mix of irLeft[0..2] with gains g: the longest audible response, at least 1.
size_t roomMixLength (const std::vector<float>* irLeft, const float (&g)[numMics]) noexcept;

// Adds the audible responses, scaled by their gains, into outL and outR (roomMixLength samples,
// cleared by the caller).
void mixRoomResponses (const std::vector<float>* irLeft, const std::vector<float>* irRight,
                       const float (&g)[numMics], float* outL, float* outR) noexcept;

} // namespace quelto
