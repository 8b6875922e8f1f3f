#pragma once

#include <atomic>

// Calls to the heap and lock functions, counted on a thread while it is inside a Window.
// CountingHarness.cpp replaces those functions for the whole binary that links it.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
 #define QUELTO_COUNT_CALLS 0 // the sanitizers bring their own versions of these functions
#elif defined(__has_feature)
 #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  #define QUELTO_COUNT_CALLS 0
 #endif
#endif
#ifndef QUELTO_COUNT_CALLS
 #define QUELTO_COUNT_CALLS 1
#endif

namespace counting
{
extern thread_local bool inWindow;
extern std::atomic<long> allocations, releases, locks;

struct Window
{
    Window() { inWindow = true; }
    ~Window() { inWindow = false; }
};

void reset();
} // namespace counting
