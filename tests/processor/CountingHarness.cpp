// The counting harness: replaces the heap functions, operator new/delete and the pthread lock and
// wait functions with versions that count the calls made on a thread while it is inside a counting
// window, and forward to the real ones. A binary that links this file gets the replacements.

#include "CountingHarness.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace counting
{
// One flag per thread, so a window opened on the audio thread leaves out what other threads
// allocate or lock meanwhile.
thread_local bool inWindow = false;
// Shared by all threads, hence atomic. These and the flag have constant initial values, so they
// are ready even for allocations made before main.
std::atomic<long> allocations { 0 }, releases { 0 }, locks { 0 };

// Leaves the window flag alone. The three stores are separate, so call it while no thread is
// inside a window.
void reset()
{
    allocations = 0;
    releases = 0;
    locks = 0;
}
} // namespace counting

#if QUELTO_COUNT_CALLS

// C linkage gives the replacements the names the linker looks for. The __libc_ functions are
// glibc's own entry points, so forwarding needs no symbol lookup, which might itself allocate and
// come back here.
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
        // Counts one allocation per call, even if the block is resized in place, and no release
        // for the old block.
        if (counting::inWindow)
            ++counting::allocations;
        return __libc_realloc (block, size);
    }

    void free (void* block) noexcept
    {
        // Freeing null releases nothing and is not counted.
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

    // This and posix_memalign go through memalign above, which does the counting, so each call
    // counts once.
    void* aligned_alloc (size_t alignment, size_t size) noexcept { return memalign (alignment, size); }

    int posix_memalign (void** result, size_t alignment, size_t size) noexcept
    {
        // Failure is reported by the return value, and *result is then left as it was.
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
    // Calls the C library directly, as going through malloc above would count the same allocation
    // twice. An alignment of 0 means the default; where max_align_t needs 16, a request for 64
    // goes to memalign and one for 16 to malloc. Size 0 becomes 1 because operator new must return
    // a non-null pointer for it.
    void* block = alignment > alignof (std::max_align_t) ? __libc_memalign (alignment, size == 0 ? 1 : size)
                                                          : __libc_malloc (size == 0 ? 1 : size);
    return block;
}

void countedDelete (void* block) noexcept
{
    if (counting::inWindow && block != nullptr)
        ++counting::releases;
    // Blocks from malloc and from memalign are both released this way, so every form of delete can
    // share this function.
    __libc_free (block);
}

void* countedNewOrThrow (std::size_t size, std::size_t alignment = 0)
{
    if (void* block = countedNew (size, alignment))
        return block;
    // The throwing forms of operator new may not return null.
    throw std::bad_alloc();
}
} // namespace

void* operator new (std::size_t size) { return countedNewOrThrow (size); }
void* operator new[] (std::size_t size) { return countedNewOrThrow (size); }
void* operator new (std::size_t size, std::align_val_t a) { return countedNewOrThrow (size, (std::size_t) a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return countedNewOrThrow (size, (std::size_t) a); }
// The nothrow forms hand a null result to the caller instead of throwing.
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { return countedNew (size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return countedNew (size); }
void operator delete (void* block) noexcept { countedDelete (block); }
void operator delete[] (void* block) noexcept { countedDelete (block); }
// The size and alignment passed to these forms are ignored, as the pointer alone is enough to free
// the block.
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
    // Relaxed order is enough: threads that race here look up the same name and store the same
    // address.
    void* f = slot.load (std::memory_order_relaxed);
    if (f == nullptr)
    {
        // RTLD_NEXT skips the definition in this binary. An ordinary lookup would find the
        // replacement itself, which would then call itself without end.
        f = dlsym (RTLD_NEXT, name);
        slot.store (f, std::memory_order_relaxed);
    }
    return reinterpret_cast<Function> (f);
}

// Called before forwarding, so an attempt counts whether or not the lock is obtained, and a failed
// trylock counts like a successful one.
void countLock()
{
    if (counting::inWindow)
        ++counting::locks;
}
} // namespace

 // Defines one replacement: params serves both as its parameter list and in the type of the
 // function looked up, and args passes the values on. Each replacement has its own slot, filled at
 // its first call.
 #define QUELTO_FORWARD(name, params, args)                                  \
     extern "C" int name params noexcept                                   \
     {                                                                      \
         static std::atomic<void*> slot { nullptr };                        \
         countLock();                                                       \
         return realFunction<int (*) params> (slot, #name) args;            \
     }

// The list covers the waiting, trying and timed forms, so a thread inside a window cannot take a
// mutex or read-write lock through one of these without being counted.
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
