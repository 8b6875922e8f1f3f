// The worker's hall decisions: settle time, rebuild triggers, microphone gains and the mix rate limit.
#include "processor/dsp/RoomFeed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace quelto;

namespace
{
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

// The worker's hall bookkeeping driven pass by pass with a made-up clock.
struct Hall
{
    // Values of -1 and a rate of 0 mean that nothing is built yet, which makes the first pass
    // rebuild without a settle time.
    double builtRoom = -1, builtDamp = -1, builtRate = 0;
    double seenRoom = -1, seenDamp = -1;
    int64_t roomChangeTime = 0;
    std::vector<uint32_t> rebuilds;

    void pass (uint32_t now, double rate, double room, double damp)
    {
        // Tracking comes first, so that a rebuild due in this pass already uses this pass's
        // values.
        trackHallSettings (room, damp, seenRoom, seenDamp, roomChangeTime, now);
        if (! roomRebuildDue (rate, builtRoom, builtDamp, builtRate, seenRoom, seenDamp, roomChangeTime, now))
            return;
        // The seen values become the built ones; without this the next pass would find the same
        // difference and rebuild again.
        builtRoom = seenRoom;
        builtDamp = seenDamp;
        builtRate = rate;
        rebuilds.push_back (now);
    }
};
} // namespace

TEST (RoomFeed, SettleTrackingCountsNaNAsAMove)
{
    double seenRoom = 2.5, seenDamp = 0.5;
    int64_t changed = 7;
    trackHallSettings (2.5, 0.5, seenRoom, seenDamp, changed, 100);
    EXPECT_EQ (changed, 7);
    trackHallSettings (2.5, 0.6, seenRoom, seenDamp, changed, 100);
    EXPECT_EQ (changed, 100);
    EXPECT_EQ (seenDamp, 0.6);
    // NaN is unequal even to itself, so a repeated NaN restarts the settle time: the change time
    // goes to 110, then to 120.
    trackHallSettings (notANumber, 0.6, seenRoom, seenDamp, changed, 110);
    trackHallSettings (notANumber, 0.6, seenRoom, seenDamp, changed, 120);
    EXPECT_EQ (changed, 120);
}

TEST (RoomFeed, RebuildTriggers)
{
    struct Case
    {
        const char* name;
        double rate, builtRoom, builtDamp, builtRate, seenRoom, seenDamp;
        int64_t changeTime;
        uint32_t now;
        bool due;
    };
    // A missing build or a new rate is due at once, here 0 or 1 ms after the change; a moved
    // slider has to rest for 200 ms. The last two rows cross the wrap of the 32-bit counter:
    // 0xFFFFFFF0 lies 16 ms before it, so 134 means 150 ms elapsed and 234 means 250 ms.
    const Case cases[] = {
        { "none built yet", 48000, -1, -1, 0, 2.5, 0.5, 0, 0, true },
        { "new sample rate", 44100, 2.5, 0.5, 48000, 2.5, 0.5, 1000, 1001, true },
        { "new rate while the slider moves", 44100, 2.5, 0.5, 48000, 3.0, 0.5, 1000, 1001, true },
        { "up to date", 48000, 2.5, 0.5, 48000, 2.5, 0.5, 0, 5000, false },
        { "moved 199 ms ago", 48000, 2.5, 0.5, 48000, 3.0, 0.5, 1000, 1199, false },
        { "moved 200 ms ago", 48000, 2.5, 0.5, 48000, 3.0, 0.5, 1000, 1200, true },
        { "darkness moved", 48000, 2.5, 0.5, 48000, 2.5, 0.7, 1000, 1300, true },
        { "NaN seen", 48000, 2.5, 0.5, 48000, notANumber, 0.5, 1000, 1300, true },
        { "counter wrapped, 150 ms", 48000, 2.5, 0.5, 48000, 3.0, 0.5, 0xFFFFFFF0, 134, false },
        { "counter wrapped, 250 ms", 48000, 2.5, 0.5, 48000, 3.0, 0.5, 0xFFFFFFF0, 234, true },
    };
    for (const auto& c : cases)
        EXPECT_EQ (roomRebuildDue (c.rate, c.builtRoom, c.builtDamp, c.builtRate, c.seenRoom, c.seenDamp, c.changeTime, c.now),
                   c.due)
            << c.name;
}

TEST (RoomFeed, MovingSliderPostponesTheRebuildUntilItRests)
{
    Hall h;
    h.pass (0, 48000, 2.5, 0.5);
    ASSERT_EQ (h.rebuilds, std::vector<uint32_t> { 0 });

    // One second of movement, a new value every 10 ms pass, then the slider rests at 3.5 s.
    uint32_t t = 10;
    for (; t <= 1000; t += 10)
        h.pass (t, 48000, 2.5 + t / 1000.0, 0.5);
    for (; t <= 1500; t += 10)
        h.pass (t, 48000, 3.5, 0.5);
    // Each moving pass restarts the settle time, the last one at 1000. Adding 200 ms gives the
    // single rebuild at 1200; after it the built and seen values agree.
    EXPECT_EQ (h.rebuilds, (std::vector<uint32_t> { 0, 1200 }));
    EXPECT_EQ (h.builtRoom, 3.5);
}

TEST (RoomFeed, RateChangeDuringMovementRebuildsAtOnceWithTheNewestValues)
{
    Hall h;
    h.pass (0, 48000, 2.5, 0.5);
    h.pass (10, 48000, 2.6, 0.5);
    h.pass (20, 48000, 2.7, 0.5);
    h.pass (30, 44100, 2.8, 0.5);
    EXPECT_EQ (h.rebuilds, (std::vector<uint32_t> { 0, 30 }));
    EXPECT_EQ (h.builtRoom, 2.8);
    EXPECT_EQ (h.builtRate, 44100);
    // This pass comes 270 ms after the last move, so a stale built value such as 2.7 would show up
    // as a third rebuild.
    h.pass (300, 44100, 2.8, 0.5);
    EXPECT_EQ (h.rebuilds.size(), 2u) << "the built values are the newest: nothing left to settle";
}

TEST (RoomFeed, MicrophoneGains)
{
    float g[numMics];
    // The first gain is twice the square of its fader, 2 × 0.707² or about 0.9997. The two quiet
    // faders lie on either side of the audible limit, with doubled squares of about 0.9997e-6 and
    // 1.0025e-6.
    micGainsFrom (0.707f, 0.000707f, 0.000708f, g);
    EXPECT_NEAR (g[0], 1.0f, 0.0004f);
    EXPECT_EQ (g[0], 2.0f * 0.707f * 0.707f);
    EXPECT_LT (g[1], micAudibleGain) << "a fader below about 0.000707 is silent";
    EXPECT_GE (g[2], micAudibleGain);
}

TEST (RoomFeed, MixDecisions)
{
    struct Case
    {
        const char* name;
        float g[numMics];
        float last[numMics];
        uint32_t now, lastMix;
        RoomMixStep step;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A change waits until 40 ms have passed since the last mix. A last gain of -1 forces the step
    // without that wait, as the rows 1 ms and 10 ms after a rebuild show. Silence does not need
    // exact zeros: 1e-7 counts as off. In the wrapped row 16 + 20 = 36 ms have passed, still too
    // few.
    const Case cases[] = {
        { "same gains", { 0.2f, 0.3f, 0.1f }, { 0.2f, 0.3f, 0.1f }, 1000, 0, RoomMixStep::unchanged },
        { "NaN never equals", { nan, 0.3f, 0.1f }, { nan, 0.3f, 0.1f }, 1000, 0, RoomMixStep::load },
        { "changed after 40 ms", { 0.2f, 0.3f, 0.2f }, { 0.2f, 0.3f, 0.1f }, 1040, 1000, RoomMixStep::load },
        { "changed after 39 ms", { 0.2f, 0.3f, 0.2f }, { 0.2f, 0.3f, 0.1f }, 1039, 1000, RoomMixStep::later },
        { "forced right after a rebuild", { 0.2f, 0.3f, 0.1f }, { -1, 0.3f, 0.1f }, 1001, 1000, RoomMixStep::load },
        { "all off", { 0, 1e-7f, 0 }, { 0.2f, 0.3f, 0.1f }, 2000, 1000, RoomMixStep::silence },
        { "all off, too soon", { 0, 0, 0 }, { 0.2f, 0.3f, 0.1f }, 1010, 1000, RoomMixStep::later },
        { "all off after a rebuild", { 0, 0, 0 }, { -1, 0.3f, 0.1f }, 1010, 1000, RoomMixStep::silence },
        { "one back on", { 0, 0.5f, 0 }, { 0, 0, 0 }, 2000, 1000, RoomMixStep::load },
        { "counter wrapped", { 0.5f, 0, 0 }, { 0.2f, 0, 0 }, 20, 0xFFFFFFF0, RoomMixStep::later },
    };
    for (const auto& c : cases)
        EXPECT_EQ (roomMixStep (c.g, c.last, c.now, c.lastMix), c.step) << c.name;
}

TEST (RoomFeed, SecondMicChangeWaitsFortyMillisecondsAfterTheFirst)
{
    float last[numMics] = { 0.2f, 0.3f, 0.1f };
    uint32_t lastMix = 0;
    std::vector<uint32_t> mixes;
    for (uint32_t now = 1000; now <= 1100; now += 10)
    {
        const float g[numMics] = { 0.2f, 0.4f, now >= 1010 ? 0.3f : 0.1f }; // two changes, 10 ms apart
        if (roomMixStep (g, last, now, lastMix) != RoomMixStep::load)
            continue;
        // Only a load records gains and time. A change that was put off therefore still differs
        // from the last mix in the next pass and is not lost.
        std::copy (g, g + numMics, last);
        lastMix = now;
        mixes.push_back (now);
    }
    // The second microphone loads at 1000; the third one's change at 1010 is put off until 1040.
    EXPECT_EQ (mixes, (std::vector<uint32_t> { 1000, 1040 }));
}

TEST (RoomFeed, MixOfResponsesOfDifferentLengths)
{
    std::vector<float> left[numMics] = { { 1, 1, 1 }, { 1, 1, 1, 1, 1 }, { 1, 1, 1, 1, 1, 1, 1 } };
    std::vector<float> right[numMics] = { { 2, 2, 2 }, { 2, 2, 2, 2, 2 }, { 2, 2, 2, 2, 2, 2, 2 } };
    const float g[numMics] = { 0.5f, 0.25f, 0.0f }; // the longest row is silent: it sets no length
    ASSERT_EQ (roomMixLength (left, g), 5u);

    std::vector<float> outL (5, 0.0f), outR (5, 0.0f);
    mixRoomResponses (left, right, g, outL.data(), outR.data());
    // The first three samples add both audible rows, 0.5 + 0.25; past the end of the shortest row
    // only 0.25 is left.
    EXPECT_EQ (outL, (std::vector<float> { 0.75f, 0.75f, 0.75f, 0.25f, 0.25f }));
    EXPECT_EQ (outR, (std::vector<float> { 1.5f, 1.5f, 1.5f, 0.5f, 0.5f }));

    const float off[numMics] = { 0, 0, 0 };
    // With no audible microphone the length is 1, not 0.
    EXPECT_EQ (roomMixLength (left, off), 1u);
}
