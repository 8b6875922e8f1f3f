#pragma once

#include <cstdint>

namespace quelto
{

inline constexpr int MAX_BASE = 48;   // modes kept before degenerate modes are split
inline constexpr int MAX_MODES = 72;  // capacity of a template and of a voice

inline constexpr double pi = 3.141592653589793;

// Input of the template builder, in the order of the page's TPL_KEYS.
struct TemplateParams
{
    int32_t shape = 0;
    double A = 0.0;
    double stretch = 1.0;
    double warp = 0.0;
    double bright = 0.3;
    double pos = 0.3;
    double pick = 0.2;
};

// One entry of a shape model's raw list.
struct RawMode
{
    double ratio;
    double amp;
    double mult;
};

// What the audio thread plays: copied whole, never shared by pointer.
struct ModeTemplate
{
    int32_t count = 0;
    double ratio[MAX_MODES] = {};
    double amp[MAX_MODES] = {};
};

struct ShapeInfo
{
    const char* id;
    const char* name;
    double min;
    double max;
    double def;
    double step;
};

inline constexpr int numShapes = 20;

inline constexpr ShapeInfo shapeTable[numShapes] = {
    { "string", "String", 0, 0.05, 0.0005, 0.0001 },
    { "freeBar", "Free Bar", 0, 1, 0, 0.01 },
    { "tunedBar", "Tuned Bar", 2, 6, 4, 0.01 },
    { "tine", "Tine", 0, 1, 0.2, 0.01 },
    { "chime", "Chime Tube", 0, 1, 0.35, 0.01 },
    { "tube", "Air Column", 0, 1, 0, 0.01 },
    { "membrane", "Membrane", 0, 1, 0, 0.01 },
    { "circPlate", "Round Plate", 0.6, 1.3, 1, 0.01 },
    { "rectPlate", "Rect Plate", 1, 4, 1.4, 0.01 },
    { "bell", "Bell", 1.15, 1.27, 1.183, 0.001 },
    { "bowl", "Bowl / Glass", 0, 1, 0, 0.01 },
    { "nCube", "N-Cube", 1, 8, 4, 1 },
    { "nBall", "N-Ball", 1, 8, 4, 0.01 },
    { "torus", "Flat Torus", 1, 3, 1.618, 0.001 },
    { "klein", "Klein Bottle", 0.5, 3, 1, 0.01 },
    { "quasi", "Quasicrystal", 1.05, 3, 1.618, 0.001 },
    { "primes", "Prime Series", 0.5, 1.5, 1, 0.01 },
    { "cantor", "Cantor Comb", 0.25, 0.75, 0.333, 0.001 },
    { "recip", "Reciprocal", 3, 32, 8, 1 },
    { "chaos", "Chaos Billiard", 1, 99, 7, 1 },
};

// Bit i set: shape i takes a continuous A (the others count something and round it).
inline constexpr uint32_t continuousShapeMask = 0x3F7FF;

inline constexpr bool isContinuousShape (int shape)
{
    return shape >= 0 && shape < numShapes && ((continuousShapeMask >> shape) & 1u) != 0;
}

} // namespace quelto
