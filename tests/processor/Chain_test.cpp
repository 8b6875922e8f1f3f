// The sound chain inside the processor: the worker's room step, the whole chain's output with body
// and hall, and the audio thread staying free of allocations and locks while halls are loaded.
#include "CountingHarness.h"
#include "ProcessorTestUtil.h"

#include "processor/JuceHall.h"
#include "processor/dsp/RoomSynth.h"

#include <atomic>
#include <cmath>
#include <thread>

using ptest::process;
using ptest::setPlain;

namespace
{
constexpr double rate = ptest::sampleRate;

int hallLength (int row, double decay, double r = rate)
{
    return quelto::roomIRLength (quelto::micConfigs[row], r, decay);
}

// A hall that keeps what the worker hands it, and can refuse it as a hall short of memory does.
class RecordingHall final : public quelto::HallReverb
{
public:
    void prepare (double, int) override {}
    void release() override {}
    bool load (const float* l, const float* r, int length, double sampleRate) override
    {
        if (refuse)
            return false;
        left.assign (l, l + length);
        right.assign (r, r + length);
        rate = sampleRate;
        ++loads;
        return true;
    }
    void reset() noexcept override {}
    void process (float*, float*, int) noexcept override {}
    int responseLength() const noexcept override { return 1; }
    bool responseWaiting() noexcept override { return false; }

    std::vector<float> left, right;
    double rate = 0.0;
    int loads = 0;
    bool refuse = false;
};

// The worker stopped, so that its room steps run here one at a time. Its exit flag then stays set:
// a step that rebuilds ends right after the rebuild, as when the thread is asked to leave, and the
// next step makes the mix.
class HallWorker : public testing::Test
{
protected:
    void SetUp() override
    {
        p->stopThread (4000);
        p->prepareToPlay (rate, 512);
    }

    // The length of the mix loaded since the last call (0: none).
    int takeMix()
    {
        const int length = hall->loads != seenLoads ? (int) hall->left.size() : 0;
        seenLoads = hall->loads;
        return length;
    }

    // The first rebuild and the first mix.
    void build()
    {
        ASSERT_FALSE (p->roomStep (rate));
        ASSERT_TRUE (p->roomStep (rate));
        ASSERT_EQ (takeMix(), hallLength (2, 2.5));
    }

    RecordingHall* hall = new RecordingHall();
    std::unique_ptr<QueltoProcessor> p = std::make_unique<QueltoProcessor> (std::unique_ptr<quelto::HallReverb> (hall));
    int seenLoads = 0;
};

float micGain (float v) { return 2.0f * v * v; }
} // namespace

TEST_F (HallWorker, NothingBeforeASampleRate)
{
    for (double r : { 0.0, -1.0 })
        EXPECT_TRUE (p->roomStep (r));
    EXPECT_LT (p->builtRoom, 0.0);
    EXPECT_EQ (takeMix(), 0);
    EXPECT_FALSE (p->roomActive.load());
}

TEST_F (HallWorker, FirstStepBuildsAtOnceAndTheNextLoadsTheMix)
{
    EXPECT_FALSE (p->roomStep (rate)) << "an exit asked for during the rebuild ends the pass";
    EXPECT_EQ (p->builtRoom, 2.5);
    EXPECT_EQ (p->builtDamp, 0.5);
    EXPECT_EQ (p->builtRate, rate);
    const int lengths[] = { 138576, 139680, 141600 };
    for (int i = 0; i < quelto::numMics; ++i)
    {
        EXPECT_EQ ((int) p->roomIrLeft[i].size(), lengths[i]);
        EXPECT_EQ ((int) p->roomIrRight[i].size(), lengths[i]);
    }
    EXPECT_EQ (takeMix(), 0);
    EXPECT_FALSE (p->roomActive.load());

    EXPECT_TRUE (p->roomStep (rate));
    EXPECT_TRUE (p->roomActive.load());
    EXPECT_TRUE (p->roomResetPending.load());
    const float want[] = { micGain (0.3f), micGain (0.4f), micGain (0.15f) };
    for (int i = 0; i < quelto::numMics; ++i)
        EXPECT_EQ (p->lastMicGains[i], want[i]);

    ASSERT_EQ (hall->loads, 1);
    EXPECT_EQ (hall->rate, rate);
    ASSERT_EQ (hall->left.size(), 141600u);
    ASSERT_EQ (hall->right.size(), 141600u);
    for (int k : { 279, 5000, 138575, 139679, 141599 })
    {
        float left = 0.0f, right = 0.0f;
        for (int i = 0; i < quelto::numMics; ++i)
            if ((size_t) k < p->roomIrLeft[i].size())
            {
                left += want[i] * p->roomIrLeft[i][(size_t) k];
                right += want[i] * p->roomIrRight[i][(size_t) k];
            }
        EXPECT_FLOAT_EQ (hall->left[(size_t) k], left) << k;
        EXPECT_FLOAT_EQ (hall->right[(size_t) k], right) << k;
    }
}

TEST_F (HallWorker, NewSampleRateRebuildsAtOnce)
{
    build();
    EXPECT_FALSE (p->roomStep (44100.0));
    EXPECT_EQ (p->builtRate, 44100.0);
    EXPECT_EQ ((int) p->roomIrLeft[0].size(), 127316);
    EXPECT_TRUE (p->roomStep (44100.0)) << "the rebuild forces a mix at once";
    EXPECT_EQ (hall->rate, 44100.0);
    EXPECT_EQ (takeMix(), 130095);
}

TEST_F (HallWorker, HallChangeIsTakenUpWhenTheSliderHasRestedFor200ms)
{
    build();
    setPlain (*p, idxRoom, 3.0f);
    const auto changed = juce::Time::getMillisecondCounter();
    EXPECT_TRUE (p->roomStep (rate));
    juce::Thread::sleep (100);
    EXPECT_TRUE (p->roomStep (rate));
    if (juce::Time::getMillisecondCounter() - changed < 200)
    {
        EXPECT_EQ (p->builtRoom, 2.5) << "not before the setting has rested";
    }

    // Moving again restarts the wait.
    setPlain (*p, idxRoom, 3.5f);
    const auto movedAgain = juce::Time::getMillisecondCounter(); // no later than the step's own record
    EXPECT_TRUE (p->roomStep (rate));
    juce::Thread::sleep (150);
    EXPECT_TRUE (p->roomStep (rate));
    if (juce::Time::getMillisecondCounter() - movedAgain < 200)
    {
        EXPECT_EQ (p->builtRoom, 2.5);
    }

    juce::Thread::sleep (100);
    EXPECT_FALSE (p->roomStep (rate));
    const double room = p->raw (idxRoom); // 3.5 as the logarithmic range gives it back
    EXPECT_NEAR (room, 3.5, 1e-5);
    EXPECT_EQ (p->builtRoom, room);
    EXPECT_TRUE (p->roomStep (rate));
    EXPECT_EQ (takeMix(), hallLength (2, room));
}

TEST_F (HallWorker, MicrophoneChangesAreMixedAtMostEvery40ms)
{
    build();
    // Timed from the worker's own record of the last mix, taken before the step that may replace it:
    // on a loaded machine a clock read here can be later than that record.
    const auto mixed = p->lastMixTime;
    setPlain (*p, idxMic2m, 0.5f);
    EXPECT_TRUE (p->roomStep (rate));
    if (juce::Time::getMillisecondCounter() - mixed < 40)
    {
        EXPECT_EQ (takeMix(), 0);
        EXPECT_EQ (p->lastMicGains[0], micGain (0.3f)) << "a deferred change stores nothing";
    }
    juce::Thread::sleep (45);
    EXPECT_TRUE (p->roomStep (rate));
    EXPECT_EQ (takeMix(), 141600);
    EXPECT_EQ (p->lastMicGains[0], 0.5f);

    juce::Thread::sleep (45);
    EXPECT_TRUE (p->roomStep (rate));
    EXPECT_EQ (takeMix(), 0) << "unchanged levels: no new mix";
}

// A hall that cannot take the mix now (short of memory, or prepared for another rate meanwhile) gets
// it again from a later step: nothing is recorded as mixed until it has been taken.
TEST_F (HallWorker, AMixTheHallRefusesIsOfferedAgain)
{
    build();
    hall->refuse = true;
    setPlain (*p, idxMic2m, 0.5f);
    juce::Thread::sleep (45);
    EXPECT_TRUE (p->roomStep (rate));
    EXPECT_EQ (takeMix(), 0);
    EXPECT_EQ (p->lastMicGains[0], micGain (0.3f));

    hall->refuse = false;
    EXPECT_TRUE (p->roomStep (rate));
    EXPECT_EQ (takeMix(), 141600);
    EXPECT_EQ (p->lastMicGains[0], 0.5f);
}

TEST_F (HallWorker, AllMicrophonesOffStopsTheHallAndOneBackOnRestartsIt)
{
    build();
    p->roomResetPending = false; // as the audio thread leaves it
    setPlain (*p, idxMic2m, 0.0005f); // gain 5e-7: below the audible threshold
    setPlain (*p, idxMicAud, 0.0f);
    setPlain (*p, idxMicAmb, 0.0f);
    juce::Thread::sleep (45);
    EXPECT_TRUE (p->roomStep (rate));
    EXPECT_FALSE (p->roomActive.load());
    EXPECT_EQ (takeMix(), 0);

    setPlain (*p, idxMicAud, 0.4f);
    juce::Thread::sleep (45);
    EXPECT_TRUE (p->roomStep (rate));
    EXPECT_TRUE (p->roomActive.load());
    EXPECT_TRUE (p->roomResetPending.load());
    EXPECT_EQ (takeMix(), 139680) << "only the audience response is audible";
}

namespace
{
// Renders seconds of audio in host blocks; returns the largest magnitude, or NaN on a non-finite sample.
float render (QueltoProcessor& p, double seconds, const juce::MidiBuffer& first = {})
{
    float peak = 0.0f;
    const int blocks = (int) (seconds * rate / 512);
    for (int b = 0; b < blocks; ++b)
    {
        const auto out = process (p, 512, b == 0 ? first : juce::MidiBuffer {});
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
            {
                const float x = out.getSample (c, i);
                if (! std::isfinite (x))
                    return std::numeric_limits<float>::quiet_NaN();
                peak = std::max (peak, std::abs (x));
            }
    }
    return peak;
}

// Processes silence until the worker's mix of the given length is running in the convolution.
bool waitForHall (QueltoProcessor& p, int length)
{
    for (int i = 0; i < 1500; ++i)
    {
        process (p, 512);
        if (p.roomActive.load() && p.roomConvolution->responseLength() == length)
            return true;
        juce::Thread::sleep (2);
    }
    return false;
}
} // namespace

TEST (Chain, WholeChainRingsOnInTheHallAfterTheVoicesStop)
{
    for (bool hall : { true, false })
    {
        SCOPED_TRACE (hall ? "hall" : "no hall");
        auto p = ptest::playingProcessor();
        setPlain (*p, idxBody, 1.0f); // wood
        if (! hall)
            for (int index : { idxMic2m, idxMicAud, idxMicAmb })
                setPlain (*p, index, 0.0f);
        if (hall)
        {
            ASSERT_TRUE (waitForHall (*p, 141600));
        }

        const float playing = render (*p, 1.0, ptest::midiOf ({ { juce::MidiMessage::noteOn (1, 60, 1.0f), 0 } }));
        ASSERT_TRUE (std::isfinite (playing));
        EXPECT_GT (playing, 0.01f);
        EXPECT_LE (playing, 1.0f);
        EXPECT_EQ (p->bodyResonator.currentBody, 1);
        EXPECT_EQ (p->bodyResonator.count, 14);

        // All notes off stops every voice at once: what is left is the hall's tail.
        render (*p, 0.05, ptest::midiOf ({ { juce::MidiMessage::allNotesOff (1), 0 } }));
        const float tail = render (*p, 0.2);
        ASSERT_TRUE (std::isfinite (tail));
        if (hall)
        {
            EXPECT_GT (tail, 1e-3f);
        }
        else
        {
            EXPECT_LT (tail, 1e-4f);
        }
    }
}

// A host may announce large blocks and send small ones. JUCE's convolution, prepared for the announced
// size, would run a transform twice that long on every call: it is never given more than 512 samples
// at once, and its output does not depend on the announcement at all. zita-convolver's partitions
// follow the announcement, so its output is the same within rounding. Offline, so that the output
// does not depend on how busy the machine is either.
TEST (Chain, TheHallDoesNotDependOnTheAnnouncedBlockSize)
{
    for (bool juceHall : { false, true })
    {
        SCOPED_TRACE (juceHall ? "JUCE's convolution" : "the build's hall");
        const auto hall = [&]() -> std::unique_ptr<quelto::HallReverb> {
            return juceHall ? std::make_unique<JuceHall>() : nullptr;
        };
        auto small = ptest::playingProcessor (512, hall());
        auto large = ptest::playingProcessor (8192, hall());
        small->setNonRealtime (true);
        large->setNonRealtime (true);
        ASSERT_TRUE (waitForHall (*small, 141600));
        ASSERT_TRUE (waitForHall (*large, 141600));

        // Prepared again, both start from the same state: the loaded hall, silent voices and stages.
        small->prepareToPlay (rate, 512);
        large->prepareToPlay (rate, 8192);
        large->synth = small->synth;

        for (int block = 0; block < 200; ++block)
        {
            const auto midi = block == 0 ? ptest::midiOf ({ { juce::MidiMessage::noteOn (1, 60, 1.0f), 0 } }) : juce::MidiBuffer {};
            const auto a = process (*small, 64, midi);
            const auto b = process (*large, 64, midi);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 64; ++i)
                    ASSERT_NEAR (a.getSample (c, i), b.getSample (c, i), juceHall ? 0.0f : 1e-6f)
                        << "block " << block << " sample " << i;
        }
    }
}

TEST (Chain, AudioThreadNeitherAllocatesNorLocksWhileHallsAreLoaded)
{
    auto p = ptest::playingProcessor (256);
    ASSERT_TRUE (waitForHall (*p, 141600));

    // A host thread moving the hall and the microphones: rebuilds, remixes, the hall off and on.
    std::atomic<bool> stop { false };
    std::thread host ([&] {
        for (int step = 0; ! stop; ++step)
        {
            setPlain (*p, idxRoom, step % 2 == 0 ? 0.5f : 0.8f);
            for (int i = 0; i < 5 && ! stop; ++i)
            {
                setPlain (*p, idxMic2m, 0.2f + 0.1f * (float) i);
                juce::Thread::sleep (50);
            }
            const float amb = step % 3 == 0 ? 0.0f : 0.15f;
            for (int index : { idxMic2m, idxMicAud })
                setPlain (*p, index, step % 3 == 0 ? 0.0f : 0.3f);
            setPlain (*p, idxMicAmb, amb);
            juce::Thread::sleep (300);
        }
    });

    counting::reset();
    int responseChanges = 0, hallStops = 0;
    int lastLength = p->roomConvolution->responseLength();
    bool wasActive = true;
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    midi.ensureSize (256);
    for (int block = 0; block < 1200 && (responseChanges < 4 || hallStops < 1); ++block)
    {
        midi.clear();
        if (block % 40 == 0)
            midi.addEvent (juce::MidiMessage::noteOn (1, 48 + block % 24, 0.9f), 0);
        {
            counting::inWindow = true;
            p->processBlock (buffer, midi);
            counting::inWindow = false;
        }
        const int length = p->roomConvolution->responseLength();
        responseChanges += length != lastLength ? 1 : 0;
        lastLength = length;
        const bool active = p->roomActive.load();
        hallStops += wasActive && ! active ? 1 : 0;
        wasActive = active;
        juce::Thread::sleep (5); // about real time for 256 samples
    }
    stop = true;
    host.join();

    // Under the sanitizers the run still goes through, for their checks, but nothing is counted.
    if (QUELTO_COUNT_CALLS)
    {
        EXPECT_EQ (counting::allocations.load(), 0);
        EXPECT_EQ (counting::releases.load(), 0);
        EXPECT_EQ (counting::locks.load(), 0);
    }
    EXPECT_GE (responseChanges, 2) << "new responses were taken over while the windows were open";
    EXPECT_GE (hallStops, 1);
}
