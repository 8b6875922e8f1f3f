#pragma once

// The shape models behind ShapeLib::gen, grouped by family, and what they share.

#include "ShapeLib.h"

#include <cstdint>
#include <vector>

namespace quelto
{

using RawList = std::vector<RawMode>;

// Beam roots, index n - 1 for mode n = 1..5.
inline constexpr double FREE_B[5] = { 4.7300408, 7.8532046, 10.9956078, 14.1371655, 17.2787597 };
inline constexpr double CANT_B[5] = { 1.8751041, 4.6940911, 7.8547574, 10.9955407, 14.1371684 };

double freeBeta (int n);
double cantBeta (int n);
double freePhi (int n, double x);

// Ascending by ratio, equal ratios in list order; NaN ratios go last so that the ordering stays
// strict for inputs outside the shapes' ranges.
void stableSortByRatio (RawList& list);

// Sort, then divide by the lowest ratio so the first mode sits at exactly 1.
void normaliseToLowest (RawList& list);

// floor (x + 0.5) as a whole number, saturated (NaN to the lowest value) so that controls far outside
// a shape's range never convert out of range.
int32_t roundToInt32 (double x);
int64_t roundToInt64 (double x);

// Wraps like an unsigned 32-bit conversion of a whole number, which keeps every seed defined.
uint32_t wrapToUint32 (double x);

void genString (RawList& out, double A, double pos, double pick);
void genFreeBar (RawList& out, double A, double pos, double pick);
void genTunedBar (RawList& out, double A, double pos, double pick);
void genTine (RawList& out, double A, double pos, double pick);
void genChime (RawList& out, double A, double pos, double pick);
void genTube (RawList& out, double A, double pos, double pick);

void genMembrane (ShapeLib& lib, RawList& out, double A, double pos, double pick);
void genCircPlate (RawList& out, double A, double pos, double pick);
void genRectPlate (RawList& out, double A, double pos, double pick);
void genBell (RawList& out, double A, double pos, double pick);
void genBowl (RawList& out, double A, double pos, double pick);

void genNCube (RawList& out, double A, double pos, double pick);
void genNBall (ShapeLib& lib, RawList& out, double A, double pos, double pick);

void genTorus (RawList& out, double A, double pos, double pick);
void genKlein (RawList& out, double A, double pos, double pick);
void genQuasi (RawList& out, double A, double pos, double pick);
void genPrimes (RawList& out, double A, double pos, double pick);
void genCantor (RawList& out, double A, double pos, double pick);
void genRecip (RawList& out, double A, double pos, double pick);
void genChaos (RawList& out, double A, double pos, double pick);

} // namespace quelto
