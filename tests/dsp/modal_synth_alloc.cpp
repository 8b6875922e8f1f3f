// The engine must never touch the heap: this binary counts every global allocation.
#include "SynthFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace
{
// Constant initialisation puts the counter in place before any static constructor can call
// operator new.
std::atomic<long> allocations { 0 };
}

void* operator new (std::size_t n)
{
    allocations.fetch_add (1, std::memory_order_relaxed);
    // malloc may return null for zero bytes, which would be taken for failure here, so one byte is
    // asked for.
    if (void* p = std::malloc (n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}

void* operator new[] (std::size_t n) { return operator new (n); }
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }

using namespace quelto;

TEST (ModalSynthAllocation, PlayingAllocatesNothing)
{
    // Both are built before the count is read, so their own allocations are left out.
    auto s = test::makeSynth (test::harmonicTemplate (72));
    const auto other = test::harmonicTemplate (40);
    static double left[128], right[128];

    const long before = allocations.load();
    for (int i = 0; i < 4000; ++i)
    {
        s->blockParams.exciter = i % 6;
        s->blockParams.modTarget = (i / 7) % 4;
        s->blockParams.bendStretch = (i / 11) % 2 == 1;
        s->blockParams.glide = (i % 3 - 1) * 0.2;
        s->setPitchBend (((i * 37) % 200 - 100) / 100.0);
        s->setModWheel ((i % 10) / 10.0);
        s->setSustain (i % 50 < 10);
        // The template for 72 is built inside the counted stretch, so making it must not allocate
        // either.
        if (i % 500 == 0)
            s->adoptTemplate (i % 1000 == 0 ? other : test::harmonicTemplate (72));
        // The notes run 30, 37 and so on to 93, so from i = 10 they repeat, some still held.
        s->noteOn (30 + (i * 7) % 70, 0.2 + (i % 8) / 10.0);
        if (i % 3 == 0)
            s->noteOff (30 + (i * 5) % 70);
        if (i % 997 == 0)
            s->allNotesOff();
        s->renderChunk (left, right, 1 + (i * 13) % 128);
    }
    // Read before the expectations, as gtest may allocate.
    const long during = allocations.load() - before;
    EXPECT_EQ (during, 0);
    EXPECT_GT (s->renderedVoices, 0) << "the loop must have kept voices sounding";
}
