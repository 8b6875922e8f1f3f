// The processor's hall: JUCE's convolution as the fallback (its hand-over of responses), the same
// output from both engines, offline rendering, and hall threads that end with their processor.
#include "ProcessorTestUtil.h"

#include "processor/JuceHall.h"
#include "processor/dsp/RoomFeed.h"
#include "processor/dsp/RoomSynth.h"

#if QUELTO_HAVE_ZITA_CONVOLVER
 #include "processor/dsp/ZitaHall.h"
#endif

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

namespace
{
constexpr double rate = ptest::sampleRate;

struct Stereo
{
    std::vector<float> left, right;
    int size() const { return (int) left.size(); }
};

Stereo noise (int length, unsigned seed, float level = 1.0f)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> value (-level, level);
    Stereo s { std::vector<float> ((size_t) length), std::vector<float> ((size_t) length) };
    for (int i = 0; i < length; ++i)
    {
        s.left[(size_t) i] = value (rng);
        s.right[(size_t) i] = value (rng);
    }
    return s;
}

// JUCE builds in the background and puts a response in use only while it runs.
bool runUntilInUse (JuceHall& hall, int length)
{
    std::vector<float> l (512), r (512);
    for (int i = 0; i < 3000 && hall.responseLength() != length; ++i)
    {
        std::fill (l.begin(), l.end(), 0.0f);
        std::fill (r.begin(), r.end(), 0.0f);
        hall.process (l.data(), r.data(), 512);
        juce::Thread::sleep (2);
    }
    return hall.responseLength() == length;
}

size_t threadCount()
{
    return (size_t) std::distance (std::filesystem::directory_iterator ("/proc/self/task"),
                                   std::filesystem::directory_iterator {});
}
} // namespace

// JUCE's convolution builds every response it is handed, one after another, and drops none; handed
// responses faster than it builds them, they would pile up.
TEST (JuceHall, TheNextResponseWaitsUntilTheLastOneHandedOverIsInUse)
{
    JuceHall hall;
    hall.prepare (rate, 512);
    const auto first = noise (20000, 1), second = noise (20000, 2);

    ASSERT_TRUE (hall.load (first.left.data(), first.right.data(), first.size(), rate));
    hall.takeWaitingResponse();
    EXPECT_FALSE (hall.pendingReady) << "the first is taken at once";
    EXPECT_EQ (hall.awaited, 20000);

    ASSERT_TRUE (hall.load (second.left.data(), second.right.data(), second.size(), rate));
    for (int i = 0; i < 3; ++i)
        hall.takeWaitingResponse();
    EXPECT_TRUE (hall.pendingReady) << "the second waits while the first is on its way";

    // Running, the first comes into use and the second follows, one sample shorter so that its
    // arrival can be seen.
    ASSERT_TRUE (runUntilInUse (hall, 20000));
    ASSERT_TRUE (runUntilInUse (hall, 19999));
    EXPECT_FALSE (hall.pendingReady);
}

TEST (JuceHall, PrepareEndsTheWaitAndAResponseForAnotherRateIsLeftForTheWorker)
{
    JuceHall hall;
    hall.prepare (rate, 512);
    const auto h = noise (5000, 3);
    ASSERT_TRUE (hall.load (h.left.data(), h.right.data(), h.size(), rate));
    hall.takeWaitingResponse();
    ASSERT_NE (hall.awaited, 0);

    // Prepare builds what was handed over, so the next one is taken at once.
    hall.prepare (rate, 512);
    EXPECT_EQ (hall.awaited, 0);
    ASSERT_TRUE (hall.load (h.left.data(), h.right.data(), h.size(), rate));
    hall.takeWaitingResponse();
    EXPECT_FALSE (hall.pendingReady);

    // The convolution would resample a response made for another rate to a length the wait does not know.
    hall.prepare (44100.0, 512);
    ASSERT_TRUE (hall.load (h.left.data(), h.right.data(), h.size(), rate));
    hall.takeWaitingResponse();
    EXPECT_TRUE (hall.pendingReady);
    EXPECT_EQ (hall.awaited, 0);
}

#if QUELTO_HAVE_ZITA_CONVOLVER

namespace
{
// The worker's mix of the three microphones at their default levels.
Stereo hallMix (double hallSeconds)
{
    std::vector<float> left[quelto::numMics], right[quelto::numMics];
    quelto::synthesizeRoomIRs (rate, hallSeconds, 0.5, left, right);
    float g[quelto::numMics];
    quelto::micGainsFrom (0.3f, 0.4f, 0.15f, g);
    const auto length = quelto::roomMixLength (left, g);
    Stereo mix { std::vector<float> (length), std::vector<float> (length) };
    quelto::mixRoomResponses (left, right, g, mix.left.data(), mix.right.data());
    return mix;
}

Stereo run (quelto::HallReverb& hall, Stereo x, int block)
{
    for (int start = 0; start < x.size(); start += block)
    {
        const int n = std::min (block, x.size() - start);
        hall.process (x.left.data() + start, x.right.data() + start, n);
    }
    return x;
}
} // namespace

TEST (Hall, ZitaConvolverAndJuceGiveTheSameTwelveSecondHall)
{
    const auto h = hallMix (12.0);
    JuceHall juceHall;
    juceHall.prepare (rate, 512);
    ASSERT_TRUE (juceHall.load (h.left.data(), h.right.data(), h.size(), rate));
    ASSERT_TRUE (runUntilInUse (juceHall, h.size()));
    run (juceHall, noise (4800, 0, 0.0f), 512); // the end of JUCE's crossfade from its identity response

    quelto::ZitaHall zitaHall;
    zitaHall.setOffline (true);
    zitaHall.prepare (rate, 512);
    ASSERT_TRUE (zitaHall.load (h.left.data(), h.right.data(), h.size(), rate));

    auto x = noise (96000, 7, 0.1f);
    x.left.resize (144000);
    x.right.resize (144000);
    const auto a = run (juceHall, x, 256);
    const auto b = run (zitaHall, x, 256);
    EXPECT_EQ (zitaHall.responseLength(), juceHall.responseLength());
    double worst = 0.0, peak = 0.0;
    for (size_t i = 0; i < a.left.size(); ++i)
    {
        worst = std::max ({ worst, (double) std::abs (a.left[i] - b.left[i]), (double) std::abs (a.right[i] - b.right[i]) });
        peak = std::max (peak, (double) std::abs (a.left[i]));
    }
    EXPECT_GT (peak, 0.01);
    EXPECT_LT (worst, 2e-6);
}

// A host's bounce runs far faster than real time: the hall then waits for its threads, and nothing
// of it comes late.
TEST (Hall, OfflineNothingComesLate)
{
    auto* hall = new quelto::ZitaHall();
    auto p = ptest::playingProcessor (512, std::unique_ptr<quelto::HallReverb> (hall));
    p->setNonRealtime (true);
    ptest::setPlain (*p, idxRoom, 12.0f);
    const int length = quelto::roomIRLength (quelto::micConfigs[2], rate, (double) p->raw (idxRoom));
    for (int i = 0; i < 3000 && hall->responseLength() != length; ++i)
    {
        ptest::process (*p, 512);
        juce::Thread::sleep (2);
    }
    ASSERT_EQ (hall->responseLength(), length);

    const auto lateBefore = hall->latePeriods();
    ptest::process (*p, 512, ptest::midiOf ({ { juce::MidiMessage::noteOn (1, 60, 1.0f), 0 } }));
    for (int block = 0; block < 1000; ++block)
        ptest::process (*p, 512);
    EXPECT_EQ (hall->latePeriods(), lateBefore);
}

#endif // QUELTO_HAVE_ZITA_CONVOLVER

// A host that makes and frees many instances, prepared, with a hall in use, released or not.
TEST (Hall, NoThreadOutlivesItsProcessor)
{
#if defined(NDEBUG) && ! defined(__SANITIZE_ADDRESS__) && ! defined(__SANITIZE_THREAD__)
    constexpr int instances = 1000;
#else
    constexpr int instances = 100;
#endif
    const auto h = noise (1000, 5, 0.1f); // one thread of the library per engine
    const auto makeOne = [&] (int i) {
        auto p = std::make_unique<QueltoProcessor>();
        // The shortest hall and no mix of the worker's own: its room work delays the deletion.
        ptest::setPlain (*p, idxRoom, 0.3f);
        for (int mic : { idxMic2m, idxMicAud, idxMicAmb })
            ptest::setPlain (*p, mic, 0.0f);
        p->prepareToPlay (rate, 512);
        ASSERT_TRUE (p->roomConvolution->load (h.left.data(), h.right.data(), h.size(), rate));
        ptest::process (*p, 512);
        if (i % 2 == 0)
            p->releaseResources();
    };
    makeOne (0); // JUCE's own threads, started once
    const auto before = threadCount();
    for (int i = 0; i < instances; ++i)
        makeOne (i);

    // Threads that have been told to end leave the list a moment later.
    for (int i = 0; i < 500 && threadCount() > before; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    EXPECT_EQ (threadCount(), before);
}
