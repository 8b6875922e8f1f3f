#pragma once

#include <cstdint>

namespace quelto
{

// The system's one pseudo-random generator; every user seeds its own copy.
class Mulberry32
{
public:
    explicit Mulberry32 (uint32_t seed) noexcept : state (seed) {}

    double next() noexcept { return nextFrom (state); }

    // For owners that keep the bare 32-bit state in a record of their own.
    static double nextFrom (uint32_t& s) noexcept
    {
        s += step;
        return valueAt (s);
    }

    // The draw made when the state has just become s: the n-th draw from state s0 is valueAt (s0 + n * step),
    // so a user that knows how many draws come before its own can make them out of order.
    static constexpr uint32_t step = 0x6D2B79F5u;
    static double valueAt (uint32_t s) noexcept { return double (mix (s)) / 4294967296.0; }

    // The integer behind valueAt; a template so that vectors of 32-bit words can run it lane by lane
    // (always inlined, so that it compiles for the vector unit of the code that calls it).
    template <typename Words>
#if defined(__GNUC__) || defined(__clang__)
    __attribute__ ((always_inline))
#endif
    static Words mix (Words t) noexcept
    {
        t = (t ^ (t >> 15)) * (t | 1u);
        t ^= t + (t ^ (t >> 7)) * (t | 61u);
        return t ^ (t >> 14);
    }

    uint32_t state;
};

} // namespace quelto
