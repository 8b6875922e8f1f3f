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
        s += 0x6D2B79F5u;
        uint32_t t = s;
        t = (t ^ (t >> 15)) * (t | 1u);
        t ^= t + (t ^ (t >> 7)) * (t | 61u);
        return double (t ^ (t >> 14)) / 4294967296.0;
    }

    uint32_t state;
};

} // namespace quelto
