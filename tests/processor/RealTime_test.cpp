// Proof that processBlock neither allocates nor locks: this binary replaces the heap functions,
// operator new/delete and the pthread lock and wait functions with versions that count the calls
// made on a thread while it is inside a counting window, and forward to the real ones.

#include "ProcessorTestUtil.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>
#include <random>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
 #define QUELTO_COUNT_CALLS 0 // the sanitizers bring their own versions of these functions
#else
 #define QUELTO_COUNT_CALLS 1
#endif

namespace counting
{
thread_local bool inWindow = false;
std::atomic<long> allocations { 0 }, releases { 0 }, locks { 0 };

struct Window
{
    Window() { inWindow = true; }
    ~Window() { inWindow = false; }
};

void reset()
{
    allocations = 0;
    releases = 0;
    locks = 0;
}
} // namespace counting

#if QUELTO_COUNT_CALLS

extern "C"
{
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void __libc_free (void*);
    void* __libc_memalign (size_t, size_t);

    void* malloc (size_t size) noexcept
    {
        if (counting::inWindow)
            ++counting::allocations;
        return __libc_malloc (size);
    }

    void* calloc (size_t count, size_t size) noexcept
    {
        if (counting::inWindow)
            ++counting::allocations;
        return __libc_calloc (count, size);
    }

    void* realloc (void* block, size_t size) noexcept
    {
        if (counting::inWindow)
            ++counting::allocations;
        return __libc_realloc (block, size);
    }

    void free (void* block) noexcept
    {
        if (counting::inWindow && block != nullptr)
            ++counting::releases;
        __libc_free (block);
    }

    void* memalign (size_t alignment, size_t size) noexcept
    {
        if (counting::inWindow)
            ++counting::allocations;
        return __libc_memalign (alignment, size);
    }

    void* aligned_alloc (size_t alignment, size_t size) noexcept { return memalign (alignment, size); }

    int posix_memalign (void** result, size_t alignment, size_t size) noexcept
    {
        void* block = memalign (alignment, size);
        if (block == nullptr)
            return ENOMEM;
        *result = block;
        return 0;
    }
}

namespace
{
void* countedNew (std::size_t size, std::size_t alignment = 0)
{
    if (counting::inWindow)
        ++counting::allocations;
    void* block = alignment > alignof (std::max_align_t) ? __libc_memalign (alignment, size == 0 ? 1 : size)
                                                          : __libc_malloc (size == 0 ? 1 : size);
    return block;
}

void countedDelete (void* block) noexcept
{
    if (counting::inWindow && block != nullptr)
        ++counting::releases;
    __libc_free (block);
}

void* countedNewOrThrow (std::size_t size, std::size_t alignment = 0)
{
    if (void* block = countedNew (size, alignment))
        return block;
    throw std::bad_alloc();
}
} // namespace

void* operator new (std::size_t size) { return countedNewOrThrow (size); }
void* operator new[] (std::size_t size) { return countedNewOrThrow (size); }
void* operator new (std::size_t size, std::align_val_t a) { return countedNewOrThrow (size, (std::size_t) a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return countedNewOrThrow (size, (std::size_t) a); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { return countedNew (size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return countedNew (size); }
void operator delete (void* block) noexcept { countedDelete (block); }
void operator delete[] (void* block) noexcept { countedDelete (block); }
void operator delete (void* block, std::size_t) noexcept { countedDelete (block); }
void operator delete[] (void* block, std::size_t) noexcept { countedDelete (block); }
void operator delete (void* block, std::align_val_t) noexcept { countedDelete (block); }
void operator delete[] (void* block, std::align_val_t) noexcept { countedDelete (block); }
void operator delete (void* block, std::size_t, std::align_val_t) noexcept { countedDelete (block); }
void operator delete[] (void* block, std::size_t, std::align_val_t) noexcept { countedDelete (block); }
void operator delete (void* block, const std::nothrow_t&) noexcept { countedDelete (block); }
void operator delete[] (void* block, const std::nothrow_t&) noexcept { countedDelete (block); }

namespace
{
// Looked up on first use, without a guarded static: the lookup may itself run while a lock is taken.
template <typename Function>
Function realFunction (std::atomic<void*>& slot, const char* name)
{
    void* f = slot.load (std::memory_order_relaxed);
    if (f == nullptr)
    {
        f = dlsym (RTLD_NEXT, name);
        slot.store (f, std::memory_order_relaxed);
    }
    return reinterpret_cast<Function> (f);
}

void countLock()
{
    if (counting::inWindow)
        ++counting::locks;
}
} // namespace

 #define QUELTO_FORWARD(name, params, args)                                  \
     extern "C" int name params noexcept                                   \
     {                                                                      \
         static std::atomic<void*> slot { nullptr };                        \
         countLock();                                                       \
         return realFunction<int (*) params> (slot, #name) args;            \
     }

QUELTO_FORWARD (pthread_mutex_lock, (pthread_mutex_t * m), (m))
QUELTO_FORWARD (pthread_mutex_trylock, (pthread_mutex_t * m), (m))
QUELTO_FORWARD (pthread_mutex_timedlock, (pthread_mutex_t * m, const struct timespec* t), (m, t))
QUELTO_FORWARD (pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l))
QUELTO_FORWARD (pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l))
QUELTO_FORWARD (pthread_rwlock_tryrdlock, (pthread_rwlock_t * l), (l))
QUELTO_FORWARD (pthread_rwlock_trywrlock, (pthread_rwlock_t * l), (l))
QUELTO_FORWARD (pthread_rwlock_timedrdlock, (pthread_rwlock_t * l, const struct timespec* t), (l, t))
QUELTO_FORWARD (pthread_rwlock_timedwrlock, (pthread_rwlock_t * l, const struct timespec* t), (l, t))
QUELTO_FORWARD (pthread_cond_wait, (pthread_cond_t * c, pthread_mutex_t* m), (c, m))
QUELTO_FORWARD (pthread_cond_timedwait, (pthread_cond_t * c, pthread_mutex_t* m, const struct timespec* t), (c, m, t))

#endif // QUELTO_COUNT_CALLS

namespace
{
volatile void* sink = nullptr;

void skipWithoutCounting()
{
    if (! QUELTO_COUNT_CALLS)
        GTEST_SKIP() << "the sanitizers replace the counted functions";
}
} // namespace

TEST (RealTime, CountersSeeAllocationsAndLocksInTheWindowOnly)
{
    skipWithoutCounting();
    if (IsSkipped())
        return;

    counting::reset();
    std::mutex mutex;
    juce::CriticalSection section;
    {
        const counting::Window window;
        auto* number = new int (7);
        sink = number;
        delete number;
        void* block = std::malloc (64);
        sink = block;
        std::free (block);
        mutex.lock();
        mutex.unlock();
        const juce::ScopedLock lock (section);
    }
    EXPECT_EQ (counting::allocations, 2);
    EXPECT_EQ (counting::releases, 2);
    EXPECT_EQ (counting::locks, 2);

    sink = new int (8);
    delete (int*) sink;
    mutex.lock();
    mutex.unlock();
    EXPECT_EQ (counting::allocations, 2);
    EXPECT_EQ (counting::locks, 2);
}

// Under the sanitizers the run still goes through, for their checks, but nothing is counted.
TEST (RealTime, ProcessBlockNeitherAllocatesNorLocks)
{
    auto p = ptest::playingProcessor (512);
    const auto firstGeneration = p->synth.templateGeneration;

    std::atomic<bool> stop { false };

    // Automation from a host thread, template parameters among it, so that templates are handed over.
    std::thread host ([&]
    {
        std::mt19937 rng (7);
        const int indices[] = { idxShape, idxA, idxStretch, idxWarp, idxBright, idxDecay, idxExc, idxBody, idxVol,
                                idxMod, idxBendRange, idxBendMode, idxPedal, idxWidth, idxGlide, idxGrain, idxOct };
        std::uniform_int_distribution<size_t> pick (0, std::size (indices) - 1);
        std::uniform_real_distribution<float> value (0.0f, 1.0f);
        while (! stop)
        {
            auto& param = ptest::param (*p, indices[pick (rng)]);
            param.beginChangeGesture();
            param.setValueNotifyingHost (value (rng));
            param.endChangeGesture();
            juce::Thread::sleep (1);
        }
    });

    // The editor's keyboard and panic button: the queue's single producer.
    std::thread editor ([&]
    {
        std::mt19937 rng (11);
        while (! stop)
        {
            if (rng() % 50 == 0)
                p->queueAllNotesOff();
            else
                p->queueNote (36 + (int) (rng() % 60), (rng() % 3 == 0) ? 0.0f : (float) (rng() % 128) / 100.0f);
            juce::Thread::sleep (1);
        }
    });

    counting::reset();
    int mostVoices = 0;
    std::thread audio ([&]
    {
        std::mt19937 rng (3);
        juce::AudioBuffer<float> buffer (2, 2048);
        juce::MidiBuffer midi;
        midi.ensureSize (8192);
        const juce::uint8 sysex[] = { 0x7E, 0x7F, 0x09, 0x01 };

        for (int block = 0; block < 1500; ++block)
        {
            const int numSamples = (block % 97 == 0) ? 0 : (int) (rng() % 1400) + 1;
            buffer.setSize (2, numSamples, false, false, true);
            midi.clear();
            const int numEvents = (int) (rng() % 12);
            for (int e = 0; e < numEvents; ++e)
            {
                const int position = (int) (rng() % (unsigned) (numSamples + 20)); // some beyond the block
                const int channel = 1 + (int) (rng() % 16);
                const int note = 24 + (int) (rng() % 90);
                switch (rng() % 11)
                {
                    case 0:
                    case 1:
                    case 2: midi.addEvent (juce::MidiMessage::noteOn (channel, note, (juce::uint8) (rng() % 128)), position); break;
                    case 3:
                    case 4: midi.addEvent (juce::MidiMessage::noteOff (channel, note), position); break;
                    case 5: midi.addEvent (juce::MidiMessage::controllerEvent (channel, rng() % 2 ? 1 : 64, (int) (rng() % 128)), position); break;
                    case 6: midi.addEvent (juce::MidiMessage::controllerEvent (channel, rng() % 20 == 0 ? 120 + 3 * (int) (rng() % 2) : 7, 0), position); break;
                    case 7: midi.addEvent (juce::MidiMessage::pitchWheel (channel, (int) (rng() % 16384)), position); break;
                    case 8: midi.addEvent (juce::MidiMessage::programChange (channel, (int) (rng() % 128)), position); break;
                    case 9: midi.addEvent (juce::MidiMessage::channelPressureChange (channel, 40), position); break;
                    default: midi.addEvent (sysex, (int) std::size (sysex), position); break;
                }
            }

            // Raw values written directly, out-of-range choice indices among them.
            if (block % 5 == 0)
            {
                p->rawParams[idxBendRange]->store ((float) (rng() % 10));
                p->rawParams[idxBody]->store ((float) (rng() % 9));
                p->rawParams[idxHf]->store ((float) (rng() % 200) / 100.0f);
            }

            {
                const counting::Window window;
                p->processBlock (buffer, midi);
            }
            mostVoices = std::max (mostVoices, p->activeVoices.load());
        }
    });

    audio.join();
    stop = true;
    host.join();
    editor.join();

    if (QUELTO_COUNT_CALLS)
    {
        EXPECT_EQ (counting::allocations, 0);
        EXPECT_EQ (counting::releases, 0);
        EXPECT_EQ (counting::locks, 0);
    }

    // The run did reach the paths it is meant to prove.
    EXPECT_GT (mostVoices, 0);
    EXPECT_GT (p->synth.templateGeneration, firstGeneration);
}
