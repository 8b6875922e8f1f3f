#include "processor/dsp/ZitaHall.h"

#include <zita-convolver.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace quelto
{

struct ZitaHall::Engine
{
    enum State : int
    {
        unused,  // the loading side's
        ready,   // built and clean, waiting for the audio thread
        active,  // the audio thread's
        retired  // handed back by the audio thread
    };

    std::atomic<int> state { unused };
    std::atomic<uint32_t> generation { 0 };

    // Written by the loading side while the engine is unused, then only read until it comes back.
    Convproc nearPart; // from one period to twice the far partition, in the audio thread
    Convproc farPart;  // the rest, on the library's threads
    bool configured = false; // holds a response
    bool threads = false;    // the library's threads run
    bool hasNear = false;
    bool hasFar = false;
    int length = 0;
    double rate = 0.0;
    float head[2][longestPeriod] {};

    // The audio thread's while active: the library's output of the last period, heard in this one.
    float nearOut[2][longestPeriod] {};
    float farOut[2][longestPeriod] {};
    bool dirty = false; // has been fed something other than silence since it was cleared

    bool running() const noexcept { return ! hasNear || nearPart.state() == Convproc::ST_PROC; }
    bool farRunning() const noexcept { return hasFar && farPart.state() == Convproc::ST_PROC; }
};

namespace
{
struct Scheduling
{
    int policy;
    int priority;
    bool realtime;
};

void* doNothing (void*) { return nullptr; }

// zita-convolver starts its threads with the policy it is given and does not check that they started;
// a refused one leaves its partitions to the audio thread. So the policy is tried first.
bool canStartThread (int policy, int priority)
{
    pthread_attr_t attr;
    pthread_attr_init (&attr);
    sched_param param {};
    param.sched_priority = priority;
    pthread_attr_setinheritsched (&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy (&attr, policy);
    pthread_attr_setschedparam (&attr, &param);
    pthread_attr_setstacksize (&attr, 0x10000);
    pthread_t thread;
    const int result = pthread_create (&thread, &attr, doNothing, nullptr);
    pthread_attr_destroy (&attr);
    if (result == 0)
        pthread_join (thread, nullptr);
    return result == 0;
}

Scheduling chooseScheduling()
{
    const int top = std::clamp (ZitaHall::realtimePriority - 1, sched_get_priority_min (SCHED_FIFO),
                                sched_get_priority_max (SCHED_FIFO));
    if (canStartThread (SCHED_FIFO, top))
        return { SCHED_FIFO, ZitaHall::realtimePriority, true };
    return { SCHED_OTHER, 0, false };
}

// New threads take over the floating-point mode of the thread that starts them: the library's threads
// then flush denormals as the audio thread does.
class FlushDenormals
{
public:
#if defined(__SSE__)
    FlushDenormals() : saved (_mm_getcsr()) { _mm_setcsr (saved | 0x8040); }
    ~FlushDenormals() { _mm_setcsr (saved); }

private:
    unsigned saved;
#else
    FlushDenormals() {}
#endif
};

// zita-convolver does not tell when the threads it starts are running, and a stop that comes before
// one of them has begun misses it: that thread then waits for ever, and the library's cleanup with it.
// The state of each partition level is private; it is read through an explicit instantiation, where
// the language does not check access.
template <typename Member, Member member, typename Tag>
struct Reach
{
    friend Member reach (Tag) { return member; }
};
struct LevelsTag
{
    friend Convlevel* (Convproc::*reach (LevelsTag))[Convproc::MAXLEV];
};
struct LevelCountTag
{
    friend uint32_t Convproc::*reach (LevelCountTag);
};
struct LevelStateTag
{
    friend volatile uint32_t Convlevel::*reach (LevelStateTag);
};
template struct Reach<Convlevel* (Convproc::*)[Convproc::MAXLEV], &Convproc::_convlev, LevelsTag>;
template struct Reach<uint32_t Convproc::*, &Convproc::_nlevels, LevelCountTag>;
template struct Reach<volatile uint32_t Convlevel::*, &Convlevel::_stat, LevelStateTag>;

// Whether the thread of every level has begun (the far part runs all its levels on threads).
bool allThreadsBegun (Convproc& proc)
{
    constexpr uint32_t idle = 0;
    auto& levels = proc.*reach (LevelsTag {});
    const uint32_t count = proc.*reach (LevelCountTag {});
    for (uint32_t k = 0; k < count; ++k)
        if (levels[k]->*reach (LevelStateTag {}) == idle)
            return false;
    return true;
}

void waitUntilAllThreadsBegun (Convproc& proc, std::chrono::steady_clock::time_point giveUp)
{
    while (! allThreadsBegun (proc) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for (std::chrono::microseconds (50));
}

int nextPowerOfTwo (int n)
{
    int p = 1;
    while (p < n && p < (1 << 30))
        p <<= 1;
    return p;
}

} // namespace

int ZitaHall::farPartitionFor (int maximumBlock) noexcept
{
    return std::clamp (nextPowerOfTwo (maximumBlock), 512, longestPartition);
}

// The library's shortest partition may be at most 16 periods.
int ZitaHall::periodFor (int maximumBlock) noexcept
{
    return std::clamp (farPartitionFor (maximumBlock) / 16, shortestPeriod, longestPeriod);
}

ZitaHall::ZitaHall()
{
    // FFTW's planner is not thread-safe by itself, and every worker of every instance plans.
    static const bool plannerMadeSafe = [] {
        fftwf_make_planner_thread_safe();
        return true;
    }();
    (void) plannerMadeSafe;
    for (auto& e : engines)
        e = std::make_unique<Engine>();
}

ZitaHall::~ZitaHall()
{
    const std::lock_guard<std::mutex> lock (sessionLock);
    Engine* all[numEngines] {};
    for (int i = 0; i < numEngines; ++i)
        all[i] = engines[i].get();
    discard (all, numEngines);
}

// --- the session ---

void ZitaHall::prepare (double sampleRate, int maximumBlock)
{
    const std::lock_guard<std::mutex> lock (sessionLock);
    // The audio thread is stopped, so every engine is this side's until it runs again.
    Engine* keep = current;
    if (fading != nullptr)
        retire (fading);
    current = fading = nullptr;

    const int newPeriod = periodFor (maximumBlock);
    const int newFarPartition = farPartitionFor (maximumBlock);
    const bool sameGeometry = sampleRate == preparedRate && newPeriod == preparedPeriod
                              && newFarPartition == preparedFarPartition;
    running = true;
    preparedRate = sampleRate;
    preparedPeriod = newPeriod;
    preparedFarPartition = newFarPartition;

    Engine* drop[numEngines] {};
    Engine* clean[numEngines] {};
    int drops = 0, cleans = 0;
    for (auto& slot : engines)
    {
        Engine* e = slot.get();
        if (! e->configured)
            continue;
        const bool wanted = sameGeometry && e->rate == sampleRate
                            && (e == keep || e->generation.load() == newestGeneration);
        (wanted ? clean[cleans++] : drop[drops++]) = e;
    }
    discard (drop, drops);
    restart (clean, cleans);
    for (int i = 0; i < cleans; ++i)
        publish (*clean[i], clean[i]->generation.load());

    // Other blocks want other partitions: the newest response is built again for them.
    if (! sameGeometry)
    {
        keep = nullptr;
        if (responseRate != sampleRate)
        {
            responseLeft = {};
            responseRight = {};
        }
        else if (! responseLeft.empty())
            buildTwo (newestGeneration);
    }

    std::fill (&line[0][0], &line[0][0] + 2 * 2 * longestPeriod, 0.0f);
    period = newPeriod;
    pos = 0;
    fadePos = 0;
    fadeLength = std::max (1, (int) std::lround (crossfadeSeconds * sampleRate));

    if (keep != nullptr && keep->configured)
    {
        keep->state.store (Engine::active, std::memory_order_relaxed);
        makeCurrent (*keep);
    }
    else
    {
        inUseLength = 1;
        currentGeneration = 0;
    }
}

void ZitaHall::release()
{
    const std::lock_guard<std::mutex> lock (sessionLock);
    Engine* all[numEngines] {};
    for (int i = 0; i < numEngines; ++i)
        all[i] = engines[i].get();
    stopThreads (all, numEngines, false);
    running = false;
}

// --- the worker ---

bool ZitaHall::load (const float* left, const float* right, int length, double sampleRate)
{
    if (left == nullptr || right == nullptr || length < 1 || ! (sampleRate > 0.0))
        return false;

    const std::lock_guard<std::mutex> lock (sessionLock);
    if (preparedRate > 0.0 && sampleRate != preparedRate)
        return false;
    try
    {
        responseLeft.assign (left, left + length);
        responseRight.assign (right, right + length);
    }
    catch (const std::bad_alloc&)
    {
        responseLeft = {};
        responseRight = {};
        return false;
    }
    responseRate = sampleRate;

    // Whatever waits or came back is older than this response.
    Engine* old[numEngines] {};
    discard (old, takeBack (old, false));
    if (! buildTwo (newestGeneration + 1))
        return false;
    newestGeneration += 1;
    return true;
}

// The newest response twice: one to switch to, and a clean twin for the reset that follows when the
// hall comes back on (the output stage resets it in two segments in a row).
bool ZitaHall::buildTwo (uint32_t generation)
{
    Engine* built[2] {};
    int count = 0;
    for (auto& b : built)
    {
        b = unusedEngine();
        if (b == nullptr || ! build (*b))
        {
            if (b != nullptr)
                discard (&b, 1);
            break;
        }
        ++count;
    }
    for (int i = 0; i < count; ++i)
        publish (*built[i], generation);
    return count > 0;
}

void ZitaHall::service()
{
    const std::lock_guard<std::mutex> lock (sessionLock);
    Engine* back[numEngines] {};
    const int count = takeBack (back, true);
    if (count == 0)
        return;

    // One used engine of the newest response becomes the clean twin again, if none is waiting.
    Engine* twin = nullptr;
    Engine* drop[numEngines] {};
    int drops = 0;
    for (int i = 0; i < count; ++i)
    {
        Engine* e = back[i];
        if (twin == nullptr && e->configured && e->generation.load() == newestGeneration
            && readyCount (newestGeneration) == 0)
            twin = e;
        else
            drop[drops++] = e;
    }
    discard (drop, drops);
    if (twin != nullptr)
    {
        restart (&twin, 1);
        publish (*twin, newestGeneration);
    }
}

// Collects the engines the audio thread has handed back, and waiting ones that are older than the
// newest response (all waiting ones unless staleOnly): they are the loading side's again.
int ZitaHall::takeBack (Engine** list, bool staleOnly)
{
    int count = 0;
    for (auto& slot : engines)
    {
        Engine* e = slot.get();
        int state = e->state.load (std::memory_order_acquire);
        if (state == Engine::retired)
        {
            e->state.store (Engine::unused, std::memory_order_relaxed);
            list[count++] = e;
        }
        else if (state == Engine::ready && (! staleOnly || e->generation.load() < newestGeneration)
                 && e->state.compare_exchange_strong (state, Engine::unused, std::memory_order_acq_rel))
        {
            list[count++] = e;
        }
    }
    return count;
}

ZitaHall::Engine* ZitaHall::unusedEngine()
{
    for (auto& slot : engines)
        if (slot->state.load (std::memory_order_acquire) == Engine::unused && ! slot->configured)
            return slot.get();
    return nullptr;
}

int ZitaHall::readyCount (uint32_t generation) const
{
    int count = 0;
    for (const auto& slot : engines)
        count += slot->state.load() == Engine::ready && slot->generation.load() == generation ? 1 : 0;
    return count;
}

bool ZitaHall::build (Engine& e)
{
    const int length = (int) responseLeft.size();
    const int q = preparedPeriod;
    const int nearEnd = std::min (length, 2 * preparedFarPartition);
    float* data[] = { responseLeft.data(), responseRight.data() };

    e.length = length;
    e.rate = responseRate;
    e.hasNear = length > q;
    e.hasFar = length > nearEnd;
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < longestPeriod; ++k)
            e.head[c][k] = k < std::min (q, length) ? data[c][k] : 0.0f;
    e.configured = true;

    // Uniform partitions of one period alone: the library then runs them all in the caller's thread.
    if (e.hasNear)
    {
        e.nearPart.set_options (Convproc::OPT_VECTOR_MODE);
        if (e.nearPart.configure (2, 2, (uint32_t) (nearEnd - q), (uint32_t) q, (uint32_t) q, (uint32_t) q, 0.0f) != 0)
            return false;
        for (int c = 0; c < 2; ++c)
            if (e.nearPart.impdata_create ((uint32_t) c, (uint32_t) c, 1, data[c] + q, 0, nearEnd - q) != 0)
                return false;
    }
    if (e.hasFar)
    {
        e.farPart.set_options (Convproc::OPT_LATE_CONTIN | Convproc::OPT_VECTOR_MODE);
        if (e.farPart.configure (2, 2, (uint32_t) (length - nearEnd), (uint32_t) q, (uint32_t) preparedFarPartition,
                                 longestPartition, 0.0f)
            != 0)
            return false;
        for (int c = 0; c < 2; ++c)
            if (e.farPart.impdata_create ((uint32_t) c, (uint32_t) c, 1, data[c] + nearEnd, 0, length - nearEnd) != 0)
                return false;
    }
    if (running)
        startThreads (e);
    return true;
}

void ZitaHall::publish (Engine& e, uint32_t generation)
{
    std::fill (&e.nearOut[0][0], &e.nearOut[0][0] + 2 * longestPeriod, 0.0f);
    std::fill (&e.farOut[0][0], &e.farOut[0][0] + 2 * longestPeriod, 0.0f);
    e.dirty = false;
    e.generation.store (generation, std::memory_order_relaxed);
    e.state.store (Engine::ready, std::memory_order_release);
}

void ZitaHall::startThreads (Engine& e)
{
    if (e.threads || ! e.hasNear)
        return;
    // The uniform part has no threads: starting it only clears it.
    e.nearPart.start_process (0, SCHED_OTHER);
    e.threads = true;
    if (! e.hasFar)
        return;

    const auto scheduling = chooseScheduling();
    {
        const FlushDenormals flush;
        if (e.farPart.start_process (scheduling.priority, scheduling.policy) != 0)
            return;
    }
    realtime = scheduling.realtime;
    // Until its thread has begun, a level would also be run by the audio thread when its turn comes.
    waitUntilAllThreadsBegun (e.farPart, std::chrono::steady_clock::now() + std::chrono::seconds (1));
}

// The library's own wait polls every 100 ms; this one stops every listed engine first and then
// waits for all of them in short steps.
void ZitaHall::stopThreads (Engine* const* list, int count, bool beforeFreeing)
{
    bool stopped = false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (2);
    for (int i = 0; i < count; ++i)
    {
        Engine& e = *list[i];
        if (! e.threads)
            continue;
        e.nearPart.stop_process();
        if (e.hasFar && e.farPart.state() == Convproc::ST_PROC)
        {
            waitUntilAllThreadsBegun (e.farPart, giveUp);
            e.farPart.stop_process();
            stopped = true;
        }
    }

    for (int i = 0; i < count; ++i)
    {
        Engine& e = *list[i];
        if (! e.threads)
            continue;
        e.nearPart.check_stop();
        bool done = true;
        if (e.hasFar)
        {
            while (! e.farPart.check_stop() && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for (std::chrono::microseconds (100));
            done = e.farPart.check_stop();
        }
        e.threads = ! done;
    }
    // A thread of the library reports itself stopped one store before its last one, which lands in
    // the engine's memory: give it the time to make it before that memory goes.
    if (stopped && beforeFreeing)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
}

void ZitaHall::discard (Engine* const* list, int count)
{
    stopThreads (list, count, true);
    for (int i = 0; i < count; ++i)
    {
        Engine& e = *list[i];
        if (e.threads)
            continue; // a thread that never stopped keeps its engine: leaked, never freed under it
        if (e.hasNear)
            e.nearPart.cleanup();
        if (e.hasFar)
            e.farPart.cleanup();
        e.configured = false;
        e.hasNear = false;
        e.hasFar = false;
        e.length = 0;
        e.state.store (Engine::unused, std::memory_order_relaxed);
    }
}

// Clears the engines by starting them afresh (the library clears itself only when it starts).
void ZitaHall::restart (Engine* const* list, int count)
{
    stopThreads (list, count, false);
    for (int i = 0; i < count; ++i)
    {
        Engine& e = *list[i];
        if (e.threads)
            continue;
        if (running)
            startThreads (e);
        else
        {
            if (e.hasNear)
                e.nearPart.reset();
            if (e.hasFar)
                e.farPart.reset();
        }
    }
}

// --- the audio thread ---

ZitaHall::Engine* ZitaHall::takeReady (uint32_t lowestGeneration) noexcept
{
    Engine* best = nullptr;
    uint32_t bestGeneration = 0;
    for (auto& slot : engines)
        if (slot->state.load (std::memory_order_acquire) == Engine::ready)
        {
            const uint32_t g = slot->generation.load (std::memory_order_relaxed);
            if (g >= lowestGeneration && (best == nullptr || g > bestGeneration))
            {
                best = slot.get();
                bestGeneration = g;
            }
        }
    if (best == nullptr)
        return nullptr;

    int expected = Engine::ready;
    if (! best->state.compare_exchange_strong (expected, Engine::active, std::memory_order_acq_rel))
        return nullptr; // taken back by the loading side meanwhile: the next call looks again
    if (best->generation.load (std::memory_order_relaxed) < lowestGeneration)
    {
        retire (best);
        return nullptr;
    }
    return best;
}

bool ZitaHall::responseWaiting() noexcept
{
    const uint32_t lowest = lowestWanted();
    for (auto& slot : engines)
        if (slot->state.load (std::memory_order_acquire) == Engine::ready
            && slot->generation.load (std::memory_order_relaxed) >= lowest)
            return true;
    return false;
}

void ZitaHall::makeCurrent (Engine& e) noexcept
{
    // An engine joins in the middle of a period: the input of the period so far goes in first.
    if (e.hasNear && e.running() && pos > 0)
        for (int c = 0; c < 2; ++c)
        {
            float* nearIn = e.nearPart.inpdata ((uint32_t) c);
            float* farIn = e.farRunning() ? e.farPart.inpdata ((uint32_t) c) : nullptr;
            for (int i = 0; i < pos; ++i)
            {
                const float x = line[c][period + i];
                nearIn[i] = x;
                if (farIn != nullptr)
                    farIn[i] = x;
                e.dirty |= x != 0.0f;
            }
        }
    current = &e;
    currentGeneration = e.generation.load (std::memory_order_relaxed);
    inUseLength.store (e.length, std::memory_order_relaxed);
}

void ZitaHall::retire (Engine* e) noexcept
{
    e->state.store (Engine::retired, std::memory_order_release);
}

void ZitaHall::reset() noexcept
{
    std::fill (&line[0][0], &line[0][0] + 2 * 2 * longestPeriod, 0.0f);
    if (fading != nullptr)
    {
        retire (fading);
        fading = nullptr;
    }
    if (current != nullptr && ! current->dirty)
        return; // it has heard nothing but silence: nothing to clear

    // The library cannot be cleared while its threads run: a clean twin takes over. Without one the
    // hall stays silent until the worker has brought one back.
    Engine* clean = takeReady (currentGeneration);
    if (current != nullptr)
        retire (current);
    current = nullptr;
    if (clean != nullptr)
        makeCurrent (*clean);
}

void ZitaHall::process (float* left, float* right, int numSamples) noexcept
{
    if (numSamples <= 0)
        return;

    // One crossfade at a time; a newer response waits for the one under way to end.
    if (fading == nullptr)
    {
        Engine* previous = current;
        if (Engine* newer = takeReady (lowestWanted()))
        {
            makeCurrent (*newer);
            fading = previous;
            fadePos = 0;
        }
    }
    if (current == nullptr && inUseLength.load (std::memory_order_relaxed) <= 1)
        return; // nothing loaded yet: the identity response

    float* io[] = { left, right };
    for (int done = 0; done < numSamples;)
    {
        const int count = std::min (numSamples - done, period - pos);
        for (int c = 0; c < 2; ++c)
            std::copy (io[c] + done, io[c] + done + count, line[c] + period + pos);

        float* out[] = { left + done, right + done };
        if (current != nullptr)
            render (*current, out, count);
        else
            for (auto* o : out)
                std::fill_n (o, count, 0.0f);

        if (fading != nullptr)
        {
            float* old[] = { fadingOut[0], fadingOut[1] };
            render (*fading, old, count);
            for (int i = 0; i < count; ++i)
            {
                const float a = std::min (1.0f, (float) (fadePos + i + 1) / (float) fadeLength);
                for (int c = 0; c < 2; ++c)
                    out[c][i] = a * out[c][i] + (1.0f - a) * old[c][i];
            }
            fadePos += count;
        }

        done += count;
        pos += count;
        if (pos == period)
            endPeriod();
        if (fading != nullptr && fadePos >= fadeLength)
        {
            retire (fading);
            fading = nullptr;
        }
    }
}

// Adds the direct part over the line to the library's output of the last period, and feeds the
// library this period's input.
void ZitaHall::render (Engine& e, float* const* out, int count) noexcept
{
    const bool feed = e.hasNear && e.running();
    const bool feedFar = e.farRunning();
    for (int c = 0; c < 2; ++c)
    {
        float* y = out[c];
        const float* x = line[c] + period + pos;
        for (int i = 0; i < count; ++i)
            y[i] = e.nearOut[c][pos + i] + e.farOut[c][pos + i];
        for (int k = 0; k < period; ++k)
        {
            const float h = e.head[c][k];
            const float* src = x - k;
            for (int i = 0; i < count; ++i)
                y[i] += h * src[i];
        }
        if (feed)
        {
            std::copy (x, x + count, e.nearPart.inpdata ((uint32_t) c) + pos);
            if (feedFar)
                std::copy (x, x + count, e.farPart.inpdata ((uint32_t) c) + pos);
            bool sound = false;
            for (int i = 0; i < count; ++i)
                sound |= x[i] != 0.0f;
            e.dirty |= sound;
        }
    }
}

void ZitaHall::endPeriod() noexcept
{
    if (current != nullptr)
        runLibrary (*current);
    if (fading != nullptr)
        runLibrary (*fading);
    for (auto& channel : line)
        std::copy (channel + period, channel + 2 * period, channel);
    pos = 0;
}

void ZitaHall::runLibrary (Engine& e) noexcept
{
    if (! e.hasNear)
        return;
    if (! e.running())
    {
        std::fill (&e.nearOut[0][0], &e.nearOut[0][0] + 2 * longestPeriod, 0.0f);
        std::fill (&e.farOut[0][0], &e.farOut[0][0] + 2 * longestPeriod, 0.0f);
        return;
    }
    e.nearPart.process();
    for (int c = 0; c < 2; ++c)
    {
        const float* y = e.nearPart.outdata ((uint32_t) c);
        std::copy (y, y + period, e.nearOut[c]);
    }
    if (! e.farRunning())
    {
        std::fill (&e.farOut[0][0], &e.farOut[0][0] + 2 * longestPeriod, 0.0f);
        return;
    }
    if ((e.farPart.process (synchronous.load (std::memory_order_relaxed)) & Convproc::FL_LATE) != 0)
        late.fetch_add (1, std::memory_order_relaxed);
    for (int c = 0; c < 2; ++c)
    {
        const float* y = e.farPart.outdata ((uint32_t) c);
        std::copy (y, y + period, e.farOut[c]);
    }
}

} // namespace quelto
