#pragma once

#include <cstdint>

namespace quelto
{

// One sounding body: the bands that colour the voice sum are derived from its row.
struct BodyInfo
{
    const char* id;
    const char* name;
    double lowHz;
    double highHz;
    int32_t count;
    double q;
    int32_t seed;
    double helmholtzHz;
};

inline constexpr int numBodies = 7;

inline constexpr BodyInfo bodyTable[numBodies] = {
    { "none", "None", 0, 0, 0, 0, 0, 0 },
    { "wood", "Wood Frame", 250, 3000, 14, 12, 3, 0 },
    { "box", "Box", 110, 2200, 16, 10, 5, 105 },
    { "guitar", "Guitar Body", 180, 3500, 18, 15, 8, 98 },
    { "soundboard", "Soundboard", 60, 4200, 24, 22, 13, 0 },
    { "tank", "Metal Tank", 80, 6000, 24, 70, 21, 0 },
    { "cave", "Cave", 40, 1600, 24, 55, 34, 0 },
};

} // namespace quelto
