// The hall on zita-convolver: its output against a direct convolution, switches and resets, late
// partitions, and its threads (their lifetime and their scheduling).
#include "processor/dsp/ZitaHall.h"

#if QUELTO_HAVE_ZITA_CONVOLVER

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace quelto;

namespace
{
constexpr double rate = 48000.0;
constexpr int maxBlock = 512; // the processor's shortest segment

struct Stereo
{
    std::vector<float> left, right;
    int size() const { return (int) left.size(); }
};

// A decaying noise response, different in each channel.
Stereo response (int length, unsigned seed = 1)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
    Stereo h { std::vector<float> ((size_t) length), std::vector<float> ((size_t) length) };
    for (int i = 0; i < length; ++i)
    {
        const float decay = std::exp (-3.0f * (float) i / (float) length);
        h.left[(size_t) i] = noise (rng) * decay;
        h.right[(size_t) i] = noise (rng) * decay * 0.5f;
    }
    return h;
}

// Impulses of several sizes and a short burst of noise: little to sum for the direct convolution.
Stereo sparseInput (int length)
{
    Stereo x { std::vector<float> ((size_t) length), std::vector<float> ((size_t) length) };
    std::mt19937 rng (9);
    std::uniform_real_distribution<float> noise (-0.5f, 0.5f);
    for (int at : { 0, 1, 63, 64, 65, 1000, length / 2 })
        if (at < length)
        {
            x.left[(size_t) at] += 1.0f;
            x.right[(size_t) at] -= 0.75f;
        }
    for (int i = 200; i < std::min (length, 330); ++i)
    {
        x.left[(size_t) i] += noise (rng);
        x.right[(size_t) i] += noise (rng);
    }
    return x;
}

// Sum over the input's non-zero samples only; `from` drops the input before it.
std::vector<double> direct (const std::vector<float>& h, const std::vector<float>& x, int fromTap = 0, int from = 0)
{
    std::vector<double> y (x.size(), 0.0);
    for (size_t m = (size_t) from; m < x.size(); ++m)
        if (x[m] != 0.0f)
            for (size_t k = (size_t) fromTap; k < h.size() && m + k < y.size(); ++k)
                y[m + k] += (double) h[k] * x[m];
    return y;
}

// The hall fed in blocks whose sizes follow `blocks` in turn.
Stereo run (ZitaHall& hall, const Stereo& x, const std::vector<int>& blocks)
{
    Stereo y = x;
    size_t next = 0;
    for (int start = 0; start < y.size();)
    {
        const int n = std::min (blocks[next++ % blocks.size()], y.size() - start);
        hall.process (y.left.data() + start, y.right.data() + start, n);
        start += n;
    }
    return y;
}

double largestDifference (const std::vector<float>& y, const std::vector<double>& want)
{
    double worst = 0.0;
    for (size_t i = 0; i < y.size(); ++i)
        worst = std::max (worst, std::abs ((double) y[i] - want[i]));
    return worst;
}

// A prepared hall holding h, offline so that the output is exact.
std::unique_ptr<ZitaHall> hallWith (const Stereo& h, int preparedBlock = maxBlock)
{
    auto hall = std::make_unique<ZitaHall>();
    hall->setOffline (true);
    hall->prepare (rate, preparedBlock);
    EXPECT_TRUE (hall->load (h.left.data(), h.right.data(), h.size(), rate));
    return hall;
}

std::set<long> threadIds()
{
    std::set<long> ids;
    for (const auto& entry : std::filesystem::directory_iterator ("/proc/self/task"))
        ids.insert (std::stol (entry.path().filename().string()));
    return ids;
}

// Detached threads leave the task list a moment after they report themselves stopped.
bool threadCountSettlesAt (size_t count)
{
    for (int i = 0; i < 500; ++i)
    {
        if (threadIds().size() == count)
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    return threadIds().size() == count;
}

std::vector<long> newThreads (const std::set<long>& before)
{
    std::vector<long> ids;
    for (long id : threadIds())
        if (before.count (id) == 0)
            ids.push_back (id);
    return ids;
}
} // namespace

TEST (ZitaHall, EqualsADirectConvolutionWithoutLatencyAtAnyBlockSize)
{
    const std::vector<std::vector<int>> blockings = {
        { 1 }, { 7 }, { 64 }, { 100 }, { 8192 }, { 1, 2, 3, 61, 64, 65, 127, 500, 4096, 33 },
    };
    // The parts of the response meet at one period and at twice the far partition, both of which
    // follow the longest block the session announces.
    for (int prepared : { 512, 2048, 8192 })
    {
        const int q = ZitaHall::periodFor (prepared), far = 2 * ZitaHall::farPartitionFor (prepared);
        for (int length : { 1, 37, q, q + 1, far, far + 1, 40000 })
        {
            const auto h = response (length);
            const auto x = sparseInput (length + 4000);
            const auto wantL = direct (h.left, x.left);
            const auto wantR = direct (h.right, x.right);
            for (const auto& blocks : blockings)
            {
                SCOPED_TRACE ("blocks of up to " + std::to_string (prepared) + ", response " + std::to_string (length)
                              + ", first block " + std::to_string (blocks[0]));
                auto hall = hallWith (h, prepared);
                const auto y = run (*hall, x, blocks);
                EXPECT_EQ (hall->responseLength(), length);
                EXPECT_NEAR (y.left[0], h.left[0], 1e-6) << "the response starts at the input's own sample";
                EXPECT_LT (largestDifference (y.left, wantL), 2e-5);
                EXPECT_LT (largestDifference (y.right, wantR), 2e-5);
            }
        }
    }
}

TEST (ZitaHall, NoHallUntilTheFirstResponseIsInUse)
{
    ZitaHall hall;
    hall.prepare (rate, maxBlock);
    EXPECT_EQ (hall.responseLength(), 1);

    std::vector<float> left { 0.5f, -0.25f, 1.0f }, right { 0.1f, 0.2f, 0.3f };
    auto l = left, r = right;
    hall.process (l.data(), r.data(), 3);
    EXPECT_EQ (l, left) << "before any response the hall is the identity, as JUCE's convolution is";
    EXPECT_EQ (r, right);

    // Refused without a trace: nothing to load, or a response for another rate.
    const auto h = response (500);
    EXPECT_FALSE (hall.load (nullptr, h.right.data(), 500, rate));
    EXPECT_FALSE (hall.load (h.left.data(), h.right.data(), 0, rate));
    EXPECT_FALSE (hall.load (h.left.data(), h.right.data(), 500, 0.0));
    EXPECT_FALSE (hall.load (h.left.data(), h.right.data(), 500, 44100.0));
    hall.process (l.data(), r.data(), 3);
    EXPECT_EQ (hall.responseLength(), 1);

    ASSERT_TRUE (hall.load (h.left.data(), h.right.data(), 500, rate));
    EXPECT_EQ (hall.responseLength(), 1) << "loaded, but not yet switched to by the audio thread";
    hall.process (l.data(), r.data(), 3);
    EXPECT_EQ (hall.responseLength(), 500);
}

TEST (ZitaHall, ResetSilencesTheTailAndTheWorkerBringsBackAClearedEngine)
{
    const auto h = response (20000);
    auto hall = hallWith (h);
    std::vector<float> impulse (25000, 0.0f), silence (25000, 0.0f);
    impulse[0] = 1.0f;
    const Stereo noise = response (8000, 5);

    const auto tailAfterReset = [&] {
        hall->reset();
        const auto y = run (*hall, { silence, silence }, { 256 });
        return std::max (*std::max_element (y.left.begin(), y.left.end()),
                         -*std::min_element (y.left.begin(), y.left.end()));
    };
    const auto heardImpulse = [&] {
        const auto y = run (*hall, { impulse, impulse }, { 256 });
        std::vector<double> want (h.left.begin(), h.left.end());
        want.resize (y.left.size());
        return largestDifference (y.left, want) < 2e-5;
    };

    // Silence leaves nothing to clear, so that reset keeps the engine in use.
    run (*hall, { silence, silence }, { 100 });
    EXPECT_EQ (tailAfterReset(), 0.0f);

    run (*hall, noise, { 100 });
    EXPECT_EQ (tailAfterReset(), 0.0f);
    EXPECT_TRUE (heardImpulse()) << "the cleared twin took over at once";

    // Two resets in a row use up both engines: silence until the worker's pass has cleared one.
    run (*hall, noise, { 100 });
    EXPECT_EQ (tailAfterReset(), 0.0f);
    run (*hall, noise, { 100 });
    EXPECT_EQ (tailAfterReset(), 0.0f);
    hall->service();
    EXPECT_TRUE (heardImpulse());
    EXPECT_EQ (hall->responseLength(), 20000);
}

TEST (ZitaHall, PrepareClearsTheTailAndKeepsAResponseOfItsRate)
{
    const auto h = response (20000);
    auto hall = hallWith (h);
    std::vector<float> silence (25000, 0.0f), impulse = silence;
    impulse[0] = 1.0f;
    run (*hall, response (1000 + 37, 5), { 100 }); // ends inside a period

    hall->prepare (rate, maxBlock);
    const auto quiet = run (*hall, { silence, silence }, { 256 });
    EXPECT_EQ (*std::max_element (quiet.left.begin(), quiet.left.end()), 0.0f);
    EXPECT_EQ (*std::min_element (quiet.left.begin(), quiet.left.end()), 0.0f);
    const auto y = run (*hall, { impulse, impulse }, { 256 });
    std::vector<double> want (h.left.begin(), h.left.end());
    want.resize (y.left.size());
    EXPECT_LT (largestDifference (y.left, want), 2e-5);

    // Longer blocks want longer partitions: the same response, built again for them.
    hall->prepare (rate, 4096);
    const auto z = run (*hall, { impulse, impulse }, { 4096 });
    EXPECT_EQ (hall->responseLength(), 20000);
    EXPECT_LT (largestDifference (z.left, want), 2e-5);

    hall->prepare (44100.0, maxBlock);
    EXPECT_EQ (hall->responseLength(), 1) << "a response for another rate is dropped until the worker brings one";
    auto x = impulse;
    hall->process (x.data(), silence.data(), 64);
    EXPECT_EQ (x, impulse);
}

// The new response's engine starts clear at the start of the period in which it takes over, and
// the two are mixed with a linear crossfade of 50 ms.
TEST (ZitaHall, ANewResponseTakesOverWithACrossfade)
{
    const auto a = response (3000, 1);
    const auto b = response (2000, 2);
    auto hall = hallWith (a);

    std::mt19937 rng (4);
    std::uniform_real_distribution<float> noise (-0.5f, 0.5f);
    Stereo x { std::vector<float> (20000), std::vector<float> (20000) };
    for (int i = 0; i < x.size(); ++i)
    {
        x.left[(size_t) i] = noise (rng);
        x.right[(size_t) i] = noise (rng);
    }

    const int switchAt = 8000 + 37; // inside a period
    Stereo before { { x.left.begin(), x.left.begin() + switchAt }, { x.right.begin(), x.right.begin() + switchAt } };
    Stereo after { { x.left.begin() + switchAt, x.left.end() }, { x.right.begin() + switchAt, x.right.end() } };
    const auto y0 = run (*hall, before, { 111 });
    ASSERT_TRUE (hall->load (b.left.data(), b.right.data(), b.size(), rate));
    const auto y1 = run (*hall, after, { 111 });
    EXPECT_EQ (hall->responseLength(), b.size());

    const int period = ZitaHall::periodFor (maxBlock);
    const int periodStart = switchAt - switchAt % period;
    const int fade = (int) std::lround (ZitaHall::crossfadeSeconds * rate);
    const auto oldOut = direct (a.left, x.left);
    auto newOut = direct (std::vector<float> (b.left.begin(), b.left.begin() + period), x.left);
    const auto newTail = direct (b.left, x.left, period, periodStart);
    double worst = 0.0;
    for (int n = 0; n < x.size(); ++n)
    {
        const double got = n < switchAt ? y0.left[(size_t) n] : y1.left[(size_t) (n - switchAt)];
        double want = oldOut[(size_t) n];
        if (n >= switchAt)
        {
            const double w = std::min (1.0, (n - switchAt + 1) / (double) fade);
            want = (1.0 - w) * oldOut[(size_t) n] + w * (newOut[(size_t) n] + newTail[(size_t) n]);
        }
        worst = std::max (worst, std::abs (got - want));
    }
    EXPECT_LT (worst, 2e-5);
}

TEST (ZitaHall, LatePartitionsAreCountedNotWaitedForAndCatchUp)
{
    // A long response fed far faster than real time: its longest partitions cannot keep up. (Only an
    // optimised build feeds it fast enough to be sure of that.)
    const auto h = response (24 * 48000);
    ZitaHall hall;
    hall.prepare (rate, maxBlock);
    ASSERT_TRUE (hall.load (h.left.data(), h.right.data(), h.size(), rate));
    const auto noise = response (5 * 48000, 3);
    Stereo y;
    // Fed from a thread above the library's own where the system allows it: on a loaded machine a
    // feeder at normal priority goes at the pace of whatever else runs, which the threads then keep up
    // with. Fed again while nothing has come late yet.
    std::thread feeder ([&] {
        const sched_param above { ZitaHall::realtimePriority + 10 };
        pthread_setschedparam (pthread_self(), SCHED_FIFO, &above);
        for (int round = 0; round < 4 && (round == 0 || hall.latePeriods() == 0); ++round)
            y = run (hall, noise, { 64 });
    });
    feeder.join();
#if defined(NDEBUG) && ! defined(__SANITIZE_ADDRESS__) && ! defined(__SANITIZE_THREAD__)
    EXPECT_GT (hall.latePeriods(), 0);
#endif
    for (float v : y.left)
        ASSERT_TRUE (std::isfinite (v));

    // Once the input it was behind on has left the response, the output is exact again.
    hall.setOffline (true);
    std::vector<float> silence ((size_t) h.size() + 20000, 0.0f);
    run (hall, { silence, silence }, { 4096 });
    auto impulse = silence;
    impulse[0] = 1.0f;
    const auto z = run (hall, { impulse, impulse }, { 4096 });
    std::vector<double> want (h.left.begin(), h.left.end());
    want.resize (z.left.size());
    EXPECT_LT (largestDifference (z.left, want), 5e-5) << "rounding grows with the million-sample sums";
}

// Paced like a host, each thread of the library has the time between two host blocks for its part:
// whole host blocks of the announced size must not leave its shortest partitions behind.
TEST (ZitaHall, PacedLikeAHostTheThreadsKeepUp)
{
    for (int block : { 512, 2048 })
    {
        SCOPED_TRACE ("blocks of " + std::to_string (block));
        ZitaHall hall;
        hall.prepare (rate, block);
        const auto h = response (2 * 48000);
        ASSERT_TRUE (hall.load (h.left.data(), h.right.data(), h.size(), rate));
        auto x = response (block, 6);
        const int blocks = 48000 / block;
        auto tick = std::chrono::steady_clock::now();
        for (int b = 0; b < blocks; ++b)
        {
            std::this_thread::sleep_until (tick);
            hall.process (x.left.data(), x.right.data(), block);
            tick += std::chrono::microseconds ((int) (1e6 * block / rate));
        }
        // Some room for a machine that other work keeps busy; a partition shorter than the block
        // comes late in every block.
        const int64_t cycles = (int64_t) blocks * block / ZitaHall::farPartitionFor (block);
        EXPECT_LE (hall.latePeriods(), cycles / 10);
    }
}

TEST (ZitaHall, ItsThreadsLiveOnlyAsLongAsTheSession)
{
    const auto before = threadIds();
    const auto h = response (30000);
    {
        auto hall = hallWith (h);
        const auto running = threadIds().size();
        EXPECT_GT (running, before.size());

        hall->release();
        EXPECT_TRUE (threadCountSettlesAt (before.size()));

        // Loaded while released: the threads start with the next session.
        ASSERT_TRUE (hall->load (h.right.data(), h.left.data(), h.size(), rate));
        EXPECT_TRUE (threadCountSettlesAt (before.size()));
        hall->prepare (rate, maxBlock);
        EXPECT_TRUE (threadCountSettlesAt (running));

        std::vector<float> impulse (40000, 0.0f);
        impulse[0] = 1.0f;
        const auto y = run (*hall, { impulse, impulse }, { 512 });
        std::vector<double> want (h.right.begin(), h.right.end());
        want.resize (y.left.size());
        EXPECT_LT (largestDifference (y.left, want), 2e-5) << "the response loaded while released";
    }
    EXPECT_TRUE (threadCountSettlesAt (before.size()));
}

namespace
{
// Takes CAP_SYS_NICE out of the calling thread's effective set; the threads it starts inherit that.
bool dropRealtimeCapability()
{
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[2] {};
    if (syscall (SYS_capget, &header, data) != 0)
        return false;
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    return syscall (SYS_capset, &header, data) == 0;
}

bool realtimeGranted()
{
    pthread_attr_t attr;
    pthread_attr_init (&attr);
    sched_param param {};
    param.sched_priority = ZitaHall::realtimePriority - 1;
    pthread_attr_setinheritsched (&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy (&attr, SCHED_FIFO);
    pthread_attr_setschedparam (&attr, &param);
    pthread_t thread;
    const int result = pthread_create (&thread, &attr, [] (void*) -> void* { return nullptr; }, nullptr);
    pthread_attr_destroy (&attr);
    if (result == 0)
        pthread_join (thread, nullptr);
    return result == 0;
}
} // namespace

TEST (ZitaHall, RealTimeThreadsWhereGrantedNormalOnesWhereRefused)
{
    // Without CAP_SYS_NICE only the soft limit could let a thread have real-time scheduling.
    rlimit saved {};
    getrlimit (RLIMIT_RTPRIO, &saved);
    rlimit none = saved;
    none.rlim_cur = 0;
    setrlimit (RLIMIT_RTPRIO, &none);

    for (bool refuse : { false, true })
    {
        SCOPED_TRACE (refuse ? "refused" : "granted");
        std::string skipped;
        std::thread host ([&] {
            if (refuse && ! dropRealtimeCapability())
            {
                skipped = "capabilities cannot be changed here";
                return;
            }
            if (! refuse && ! realtimeGranted())
            {
                skipped = "this system grants no real-time scheduling";
                return;
            }
            const auto before = threadIds();
            const auto h = response (30000);
            auto hall = hallWith (h);
            EXPECT_EQ (hall->realtimeThreads(), ! refuse);
            const auto started = newThreads (before);
            EXPECT_FALSE (started.empty());
            for (long id : started)
                EXPECT_EQ (sched_getscheduler ((pid_t) id), refuse ? SCHED_OTHER : SCHED_FIFO) << id;

            // Either way the hall is whole.
            std::vector<float> impulse (40000, 0.0f);
            impulse[0] = 1.0f;
            const auto y = run (*hall, { impulse, impulse }, { 64 });
            std::vector<double> want (h.left.begin(), h.left.end());
            want.resize (y.left.size());
            EXPECT_LT (largestDifference (y.left, want), 2e-5);
        });
        host.join();
        if (! skipped.empty())
            std::printf ("[ skipped  ] %s: %s\n", refuse ? "refused" : "granted", skipped.c_str());
    }
    setrlimit (RLIMIT_RTPRIO, &saved);
}

#endif // QUELTO_HAVE_ZITA_CONVOLVER
