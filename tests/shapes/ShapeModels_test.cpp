// Each shape model's distinctive numbers, read from ShapeLib::gen and, where the builder matters, buildTemplate.

#include "ShapesTestUtil.h"

#include "shapes/ShapeModels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

namespace quelto
{
namespace
{

// The values are the shape indices passed to gen, from String = 0 to Chaos = 19, so the order has
// to match that of the shape table.
enum Shape
{
    String, FreeBar, TunedBar, Tine, Chime, Tube, Membrane, CircPlate, RectPlate, Bell, Bowl,
    NCube, NBall, Torus, Klein, Quasi, Primes, Cantor, Recip, Chaos
};

// One row of expectations for gen. entries is the full number of modes, while ratios may list just
// the leading ones; a tolerance of 0 asks for exact equality.
struct RatioCase
{
    const char* name;
    int shape;
    double A, pos, pick;
    bool sorted;  // compare the lowest ratios rather than the first ones generated
    size_t entries;
    std::vector<double> ratios;
    double tolerance;
};

// GoogleTest finds this by overload and prints the name in a failure instead of the bytes of the
// struct.
void PrintTo (const RatioCase& c, std::ostream* os) { *os << c.name; }

class ModelRatios : public ::testing::TestWithParam<RatioCase>
{
};

TEST_P (ModelRatios, EntryCountAndLeadingRatios)
{
    const auto& c = GetParam();
    ShapeLib lib;
    const auto raw = lib.gen (c.shape, c.A, c.pos, c.pick);
    EXPECT_EQ (raw.size(), c.entries);
    const auto r = c.sorted ? test::sortedRatios (raw) : test::ratiosOf (raw);
    // Stops the test before the loop could read past the end of a list that came out too short.
    ASSERT_GE (r.size(), c.ratios.size());
    for (size_t i = 0; i < c.ratios.size(); ++i)
        EXPECT_NEAR (r[i], c.ratios[i], c.tolerance) << "ratio " << i;
}

// wholeNumbers (1, 2, 48) gives 1, 3, 5 up to 95, the odd series of the closed tube.
std::vector<double> wholeNumbers (int first, int step, int count)
{
    std::vector<double> v;
    for (int i = 0; i < count; ++i)
        v.push_back (first + step * i);
    return v;
}

// A tolerance of 5e-5 belongs to numbers written to four decimals. Many rows can be followed by
// hand: Recip at 8 is 8/8, 8/7, 8/6 down to 8/1, the primes are halved so that 2 becomes 1, the
// square torus gives the roots of 1, 2, 4, 5, 8 and 9, and the bell carries its A as the third
// ratio.
INSTANTIATE_TEST_SUITE_P (
    Shapes, ModelRatios,
    ::testing::Values (
        RatioCase { "StringHarmonic", String, 0, 0.3, 0.2, false, 64, wholeNumbers (1, 1, 64), 0 },
        RatioCase { "FreeBar", FreeBar, 0, 0.3, 0.2, false, 26, { 1, 2.7565, 5.4039, 8.9330, 13.3443 }, 5e-5 },
        RatioCase { "TunedBar4", TunedBar, 4, 0.3, 0.2, false, 26, { 1, 4, 10, 16.5303, 24.6934 }, 5e-5 },
        RatioCase { "TunedBar2", TunedBar, 2, 0.3, 0.2, false, 26, { 1, 2, 3, 4.9591 }, 5e-5 },
        RatioCase { "TineHarmonized", Tine, 1, 0.3, 0.2, false, 24, { 1, 6, 18, 34, 57, 85, 119, 158 }, 0 },
        RatioCase { "TineNatural", Tine, 0, 0.3, 0.2, false, 24, { 1, 6.2669, 17.5475, 34.3861 }, 5e-5 },
        RatioCase { "Chime", Chime, 0.35, 0.3, 0.2, false, 26, { 0.2237, 0.6167, 1.2089, 1.9984, 2.9853, 4.1695 }, 5e-5 },
        RatioCase { "TubeClosed", Tube, 1, 0.3, 0.2, false, 48, wholeNumbers (1, 2, 48), 0 },
        RatioCase { "TubeHalfClosed", Tube, 0.5, 0.3, 0.2, false, 48, { 1, 2.5, 4, 5.5 }, 0 },
        RatioCase { "MembraneDry", Membrane, 0, 0.3, 0.2, true, 74, { 1, 1.5933, 2.1355, 2.2954, 2.6531 }, 5e-5 },
        RatioCase { "RoundPlateFlat", CircPlate, 1, 0.3, 0.2, true, 100, { 1, 1.73, 2.25, 3.91, 4 }, 1e-12 },
        RatioCase { "RoundPlateDomed", CircPlate, 1.3, 0.3, 0.2, true, 100,
                    { 1, std::pow (1.73, 1.3), std::pow (2.25, 1.3) }, 1e-12 },
        RatioCase { "RectPlate", RectPlate, 1.4, 0.3, 0.2, false, 144, { 1 }, 1e-15 },
        RatioCase { "Bell", Bell, 1.2, 0.3, 0.2, false, 18,
                    { 0.5, 1.0, 1.2, 1.506, 2.0, 2.514, 2.662, 3.011, 4.166, 5.433, 6.796, 8.215, 9.78, 11.49,
                      13.3, 15.25, 17.4, 19.6 },
                    0 },
        RatioCase { "BowlEmpty", Bowl, 0, 0.3, 0.2, false, 29, { 1, 2.8284, 5.4233, 8.7706 }, 5e-5 },
        RatioCase { "BowlFull", Bowl, 1, 0.3, 0.2, false, 29, { 1, 3.1623, 6.4820, 10.9632 }, 5e-5 },
        RatioCase { "NBallTwoDimensions", NBall, 2, 0.3, 0.2, true, 83, { 1, 1.5933, 2.1355, 2.2954 }, 5e-5 },
        RatioCase { "NBallFourDimensions", NBall, 4, 0.3, 0.2, true, 78, { 1 }, 0 },
        RatioCase { "TorusSquare", Torus, 1, 0.3, 0.2, false, 50, { 1, 1.4142, 2, 2.2361, 2.8284, 3 }, 5e-5 },
        RatioCase { "TorusGolden", Torus, 1.618, 0.3, 0.2, false, 99, { 1, 1.618, 1.9021, 2 }, 5e-5 },
        RatioCase { "TorusDouble", Torus, 2, 0.3, 0.2, false, 83, { 1 }, 0 },
        RatioCase { "TorusTriple", Torus, 3, 0.3, 0.2, false, 89, { 1 }, 0 },
        RatioCase { "Klein", Klein, 1, 0.3, 0.2, false, 178, { 1, 1 }, 0 },
        RatioCase { "Quasi", Quasi, 1.618, 0.3, 0.2, false, 116, { 1, 1.618, 2, 2.618, 3, 3.236, 3.618, 4 }, 1e-12 },
        RatioCase { "Primes", Primes, 1, 0.3, 0.2, false, 48, { 1, 1.5, 2.5, 3.5, 5.5, 6.5, 8.5, 9.5 }, 0 },
        RatioCase { "Cantor", Cantor, 0.5, 0, 0.2, false, 64, { 1, 1.1875, 1.375, 1.5625 }, 1e-12 },
        RatioCase { "Recip", Recip, 8, 0.3, 0.2, false, 8, { 1, 1.1429, 1.3333, 1.6, 2, 2.6667, 4, 8 }, 5e-5 },
        RatioCase { "ChaosDefault", Chaos, 7, 0.3, 0.2, false, 60, { 1, 1.7451, 2.0992, 2.2681, 2.5407, 2.7310 }, 5e-5 }),
    [] (const auto& row) { return std::string (row.param.name); });

// The indices lie just below and just above the table, far above it, and at the smallest int,
// which is written as a subtraction because its literal would not fit. The string's small
// stiffness makes its ratios differ from plain whole numbers.
TEST (ModelDispatch, EveryIndexOutsideTheTableIsTheString)
{
    ShapeLib lib;
    const auto string = lib.gen (0, 0.0005, 0.3, 0.2);
    for (int shape : { -1, 20, 1000, -2147483647 - 1 })
    {
        const auto raw = lib.gen (shape, 0.0005, 0.3, 0.2);
        ASSERT_EQ (raw.size(), string.size()) << shape;
        for (size_t i = 0; i < raw.size(); ++i)
        {
            EXPECT_EQ (raw[i].ratio, string[i].ratio);
            EXPECT_EQ (raw[i].amp, string[i].amp);
            EXPECT_EQ (raw[i].mult, string[i].mult);
        }
    }
    EXPECT_TRUE (test::bitIdentical (lib.buildTemplate (test::params (1000, 0.0005, 1, 5, 0.3)),
                                     lib.buildTemplate (test::params (0, 0.0005, 1, 5, 0.3))));
    // Index 19 is the last valid one and still reaches its own model, so the fallback does not
    // begin one too early.
    EXPECT_EQ (lib.gen (19, 7, 0.3, 0.2).size(), 60u);
}

// Partial n sits at n * sqrt (1 + A * n * n). For n = 64 and A = 0.05 that is 64 * sqrt (205.8),
// about 918.13, and it is not divided by the first partial.
TEST (StringModel, IsACourseOfThreeWithStiffStretch)
{
    ShapeLib lib;
    const auto stiff = lib.gen (String, 0.05, 0.3, 0.2);
    ASSERT_EQ (stiff.size(), 64u);
    EXPECT_NEAR (stiff.back().ratio, 918.13, 0.005);
    for (const auto& e : stiff)
        EXPECT_EQ (e.mult, 3.0);
}

TEST (StringModel, StruckInTheMiddleLeavesOnlyOddPartials)
{
    ShapeLib lib;
    // Even partials have a node in the middle, so they get no amplitude and the builder drops
    // them. The fourth argument is 0 so that the surviving ratios remain exact odd numbers.
    const auto t = lib.buildTemplate (test::params (String, 0, 1, 0, 0.3, 1, 0.2));
    ASSERT_GT (t.count, 20);
    for (int i = 0; i < t.count; ++i)
        EXPECT_EQ (std::fmod (t.ratio[i], 2.0), 1.0) << t.ratio[i];
}

TEST (FreeBarModel, TorsionModesJoinOnlyAboveZero)
{
    ShapeLib lib;
    EXPECT_EQ (lib.gen (FreeBar, 0, 0.3, 0.2).size(), 26u);
    const auto half = lib.gen (FreeBar, 0.5, 0.3, 0.2);
    const auto full = lib.gen (FreeBar, 1, 0.3, 0.2);
    // The 26 bending modes come first and 12 torsion modes follow at indices 26 to 37, hence the
    // offset 25 + n. Their ratios are 3.13 * n, ending at 37.56, and their amplitude grows in
    // proportion to A.
    ASSERT_EQ (half.size(), 38u);
    for (int n = 1; n <= 12; ++n)
    {
        const auto& e = half[size_t (25 + n)];
        EXPECT_NEAR (e.ratio, 3.13 * n, 1e-12);
        EXPECT_NEAR (full[size_t (25 + n)].amp, 2 * e.amp, 1e-15);
    }
    EXPECT_NEAR (half.back().ratio, 37.56, 1e-12);
}

TEST (BeamHelpers, RootsAndModeShapes)
{
    // Five roots are tabled; from the sixth on the formulas (2n + 1) * pi / 2 for the free bar and
    // (2n - 1) * pi / 2 for the clamped one take over. At n = 6 they give 13 and 11 half pi.
    EXPECT_EQ (freeBeta (1), 4.7300408);
    EXPECT_EQ (freeBeta (5), 17.2787597);
    EXPECT_NEAR (freeBeta (6), 13 * pi / 2, 1e-15);
    EXPECT_EQ (cantBeta (1), 1.8751041);
    EXPECT_NEAR (cantBeta (6), 11 * pi / 2, 1e-15);
    // The tabled roots run into the asymptotic formula.
    EXPECT_NEAR (FREE_B[4], 11 * pi / 2, 1e-6);
    EXPECT_NEAR (CANT_B[4], 9 * pi / 2, 1e-5);
    // At the end of the bar the far-end term alternates in sign with n.
    for (int n = 1; n <= 8; ++n)
        EXPECT_NEAR (freePhi (n, 0), 0.5 * (2 + (n % 2 ? 1 : -1) * std::exp (-freeBeta (n))), 1e-15) << n;
}

// With A at 0 gen still returns the three lowest modes, but with amplitude 0. The builder leaves
// them out, so the template starts at the fourth ratio, 1.9984.
TEST (ChimeModel, NoHumPrunesTheThreeLowestModes)
{
    ShapeLib lib;
    const auto raw = lib.gen (Chime, 0, 0.3, 0.2);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (raw[size_t (i)].amp, 0.0);
    for (const auto& e : raw)
        EXPECT_EQ (e.mult, 2.0);
    const auto t = lib.buildTemplate (test::params (Chime, 0));
    EXPECT_NEAR (t.ratio[0], 1.9984, 5e-5);
}

TEST (MembraneModel, AirLoadingPullsEachFamilyTowardsHalfSteps)
{
    ShapeLib lib;
    const auto dry = lib.gen (Membrane, 0, 0.3, 0.2);
    const auto loaded = lib.gen (Membrane, 1, 0.3, 0.2);
    ASSERT_EQ (loaded.size(), 74u);
    // How many zeros each angular order contributes, 74 in all. gen lists the modes order by
    // order, so these counts are also what locates the start of each family.
    const int zerosPerOrder[15] = { 6, 6, 6, 6, 6, 6, 6, 5, 5, 5, 4, 4, 3, 3, 3 };
    size_t first = 0;
    for (int m = 0; m <= 14; ++m)
    {
        SCOPED_TRACE (m);
        // Order 0 has a single pattern; each higher order comes as a pair turned against each
        // other, hence 2.
        for (int k = 0; k < zerosPerOrder[m]; ++k)
            EXPECT_EQ (loaded[first + size_t (k)].mult, m == 0 ? 1.0 : 2.0);
        if (m >= 1)
        {
            // Full air loading puts the lowest mode of order m at (m + 1) / 2: 1 for m = 1, 1.5
            // for m = 2, 2 for m = 3.
            EXPECT_NEAR (loaded[first].ratio, (m + 1) / 2.0, 1e-12);
        }
        // Moves on to the first entry of the next order.
        first += size_t (zerosPerOrder[m]);
    }
    // The m = 0 family keeps its zeros and a quarter of its amplitude.
    EXPECT_NEAR (loaded[0].ratio, 0.6276, 5e-5);
    for (size_t k = 0; k < 6; ++k)
        EXPECT_NEAR (loaded[k].amp, 0.25 * dry[k].amp, 1e-15);
}

TEST (RoundPlateModel, NoModeIsQuietEnoughToPrune)
{
    ShapeLib lib;
    // Strikes at both ends of the position range and at one point between, since a position on a
    // node line is where an amplitude could vanish.
    for (double pos : { 0.0, 0.37, 1.0 })
        for (const auto& e : lib.gen (CircPlate, 1, pos, 0.6))
            EXPECT_GE (e.amp, 0.125);
}

TEST (RectPlateModel, SquarePlateModesPairUp)
{
    ShapeLib lib;
    const auto square = lib.gen (RectPlate, 1, 0.3, 0.2);
    const auto oblong = lib.gen (RectPlate, 1.4, 0.3, 0.2);
    // The modes come row by row, 12 values of b for each a, both counted from 1. Mode (3, 7) is
    // therefore entry 2 * 12 + 6 = 30.
    const auto at = [] (const std::vector<RawMode>& raw, int a, int b) { return raw[size_t ((a - 1) * 12 + b - 1)].ratio; };
    EXPECT_EQ (at (square, 1, 2), at (square, 2, 1));
    EXPECT_EQ (at (square, 3, 7), at (square, 7, 3));
    EXPECT_NE (at (oblong, 1, 2), at (oblong, 2, 1));
    // For the square the ratio is (a * a + b * b) / 2, so (1, 2) gives 5 / 2.
    EXPECT_EQ (at (square, 1, 2), 2.5);

    // Counts the template's modes within 0.05 of a ratio, wide enough to catch both halves of a
    // pair that has been split slightly.
    const auto near = [] (const ModeTemplate& t, double ratio) {
        int n = 0;
        for (int i = 0; i < t.count; ++i)
            n += std::abs (t.ratio[i] - ratio) < 0.05;
        return n;
    };
    // The fourth argument controls the splitting. At 0 the two equal modes end up as one entry; at
    // 10 they stand apart as two.
    EXPECT_EQ (near (lib.buildTemplate (test::params (RectPlate, 1, 1, 0)), 2.5), 1);
    EXPECT_EQ (near (lib.buildTemplate (test::params (RectPlate, 1, 1, 10)), 2.5), 2);
}

TEST (BellModel, TiltVanishesAtTheMiddleStrike)
{
    ShapeLib lib;
    const double weights[18] = { 0.55, 0.65, 0.8, 0.45, 1.0, 0.55, 0.5, 0.35, 0.4,
                                 0.33, 0.27, 0.22, 0.18, 0.15, 0.12, 0.1, 0.08, 0.06 };
    // Striking at position 0.5 leaves the tabled weight and the factor from pick. For i = 0 that
    // is 0.55 * (0.7 + 0.3 * cos 2), about 0.316.
    const double pick = 0.4;
    const auto raw = lib.gen (Bell, 1.26, 0.5, pick);
    ASSERT_EQ (raw.size(), 18u);
    // The third partial is A itself, unlike its neighbours, which come from a fixed list.
    EXPECT_EQ (raw[2].ratio, 1.26);
    for (int i = 0; i < 18; ++i)
    {
        EXPECT_EQ (raw[size_t (i)].mult, 2.0);
        EXPECT_NEAR (raw[size_t (i)].amp, weights[i] * (0.7 + 0.3 * std::cos (1.7 * i + 5 * pick)), 1e-15);
    }
}

TEST (BowlModel, AmplitudeFallsBySquareRootOfHPerRingMode)
{
    ShapeLib lib;
    const double pos = 0.5, pick = 0.25;
    // At these positions h is 0.675 and w is 1.75. For n = 4 the power is h to the first, so the
    // amplitude is 0.675 * (0.7 + 0.3 * cos 7), about 0.625.
    const double h = 0.35 + 0.65 * pos, w = 1 + 3 * pick;
    const auto raw = lib.gen (Bowl, 0.4, pos, pick);
    ASSERT_EQ (raw.size(), 29u);
    for (int n : { 2, 3, 4, 10, 30 })
    {
        SCOPED_TRACE (n);
        // Ring modes start at n = 2, so the 29 entries run up to n = 30.
        const auto& e = raw[size_t (n - 2)];
        EXPECT_NEAR (e.amp, std::pow (h, (n - 2) * 0.5) * (0.7 + 0.3 * std::cos (n * w)), 1e-15);
        EXPECT_EQ (e.mult, 2.0);
    }
}

// Expectations for one dimension D: groups counts the distinct ratios, points the lattice points
// behind them, which is the sum of the multiplicities.
struct CubeCase
{
    int D;
    size_t groups;
    double points;
    double lowest[5];
};

void PrintTo (const CubeCase& c, std::ostream* os) { *os << "D = " << c.D; }

class NCubeLattice : public ::testing::TestWithParam<CubeCase>
{
};

TEST_P (NCubeLattice, GroupsPointsAndLowestRatios)
{
    const auto& c = GetParam();
    ShapeLib lib;
    const auto raw = lib.gen (NCube, c.D, 0.3, 0.2);
    EXPECT_EQ (raw.size(), c.groups);
    double points = 0;
    for (const auto& e : raw)
    {
        points += e.mult;
        EXPECT_GE (e.amp, 0.0);
    }
    EXPECT_EQ (points, c.points);
    // The lowest point has all coordinates at 1, so it exists once and defines the unit ratio.
    EXPECT_EQ (raw[0].ratio, 1.0);
    EXPECT_EQ (raw[0].mult, 1.0);
    // Ratios are sqrt (sum of squares / D). In three dimensions (1, 1, 2) gives sqrt (6 / 3) =
    // 1.4142 and (1, 1, 3) gives sqrt (11 / 3) = 1.9149.
    const auto r = test::sortedRatios (raw);
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR (r[size_t (i)], c.lowest[i], 5e-5);
}

INSTANTIATE_TEST_SUITE_P (Dimensions, NCubeLattice,
                          ::testing::Values (CubeCase { 1, 12, 12, { 1, 2, 3, 4, 5 } },
                                             CubeCase { 2, 56, 115, { 1, 1.5811, 2, 2.2361, 2.5495 } },
                                             CubeCase { 3, 46, 244, { 1, 1.4142, 1.7321, 1.9149, 2 } },
                                             CubeCase { 4, 59, 1112, { 1, 1.3229, 1.5811, 1.7321, 1.8028 } },
                                             CubeCase { 5, 39, 1538, { 1, 1.2649, 1.4832, 1.6125, 1.6733 } },
                                             CubeCase { 6, 40, 4618, { 1, 1.2247, 1.4142, 1.5275, 1.5811 } },
                                             CubeCase { 7, 40, 12819, { 1, 1.1952, 1.3628, 1.4639, 1.5119 } },
                                             CubeCase { 8, 40, 33408, { 1, 1.1726, 1.3229, 1.4142, 1.4577 } }));

// Returns the multiplicity of the first entry within 1e-9 of the ratio, or 0 if there is none. A
// missing ratio thus shows up as a wrong multiplicity in the calling test.
double multAt (const std::vector<RawMode>& raw, double ratio)
{
    for (const auto& e : raw)
        if (std::abs (e.ratio - ratio) < 1e-9)
            return e.mult;
    return 0;
}

TEST (NCubeModel, MultiplicityCountsOrderedLatticePoints)
{
    ShapeLib lib;
    const auto square = lib.gen (NCube, 2, 0.3, 0.2);
    // The sum of squares 5 comes from (1, 2) and (2, 1).
    EXPECT_EQ (multAt (square, std::sqrt (5.0 / 2)), 2.0);
    // Ratio 5 means a sum of 50, reached by (1, 7), (7, 1) and (5, 5). Different kinds of point
    // with equal sums share one entry.
    EXPECT_EQ (multAt (square, 5), 3.0);
    // 65 is 1 + 64 and also 16 + 49, each in two orders, which makes four.
    EXPECT_EQ (multAt (square, std::sqrt (65.0 / 2)), 4.0);
    const auto cube = lib.gen (NCube, 3, 0.3, 0.2);
    EXPECT_EQ (multAt (cube, 1), 1.0);
    EXPECT_EQ (multAt (cube, std::sqrt (2.0)), 3.0);
    EXPECT_EQ (multAt (cube, std::sqrt (3.0)), 3.0);
    // The six orders of (1, 2, 3).
    EXPECT_EQ (multAt (cube, std::sqrt (14.0 / 3)), 6.0);
}

TEST (NCubeModel, DimensionsRoundAndClamp)
{
    ShapeLib lib;
    struct Case
    {
        double A;
        int same;
    };
    // Halves round up, so 4.5 becomes 5, and the result is held within 1 to 8. The unrounded A
    // must not reach the amplitudes either, which is why those are compared.
    for (const auto& c : { Case { 8.4, 8 }, Case { 4.5, 5 }, Case { 0.2, 1 }, Case { -3, 1 }, Case { 40, 8 } })
    {
        SCOPED_TRACE (c.A);
        const auto raw = lib.gen (NCube, c.A, 0.3, 0.2);
        const auto ref = lib.gen (NCube, c.same, 0.3, 0.2);
        ASSERT_EQ (raw.size(), ref.size());
        for (size_t i = 0; i < raw.size(); ++i)
            EXPECT_EQ (raw[i].amp, ref[i].amp);
    }
}

// The position below is this formula solved for a strike at 0.25, which gives about 0.651. There
// the sine of mode n is sin (n * pi / 4), which is zero for n = 4, 8 and 12 and at least 0.707 in
// size for the others.
TEST (NCubeModel, StrikingAtAQuarterSilencesEveryFourthMode)
{
    // In one dimension the strike coordinate is 0.03 + 0.47 * fmod (0.55 * pos + 0.11, 1); pick only shades.
    const double pos = ((0.25 - 0.03) / 0.47 - 0.11) / 0.55;
    ShapeLib lib;
    for (double pick : { 0.0, 0.5, 0.9 })
    {
        const auto raw = lib.gen (NCube, 1, pos, pick);
        ASSERT_EQ (raw.size(), 12u);
        for (const auto& e : raw)
        {
            if (std::fmod (e.ratio, 4.0) == 0)
                EXPECT_LT (e.amp, 1e-12) << e.ratio;
            else
                EXPECT_GT (e.amp, 0.3 * std::sqrt (0.3)) << e.ratio;
        }
    }
}

// Multiplicities of the n-ball per degree, read through the entries each degree contributes.
std::vector<double> ballMultiplicities (ShapeLib& lib, double A)
{
    const auto raw = lib.gen (NBall, A, 0.3, 0.2);
    std::vector<double> mults;
    size_t first = 0;
    // Walks the degrees in the order gen lists them. first is the index where the entries of the
    // current degree begin.
    for (int l = 0; l <= 16; ++l)
    {
        // A degree contributes one entry per zero below 28, but at most seven. Degree l has order
        // A / 2 + l - 1, and at high orders no zero may be left, in which case it adds nothing to
        // the result.
        const size_t n = std::min (lib.besselZeros ((0.5 * A + l) - 1, 28).size(), size_t (7));
        if (n == 0)
            continue;
        for (size_t k = 0; k < n; ++k)
            EXPECT_EQ (raw[first + k].mult, raw[first].mult);
        mults.push_back (raw[first].mult);
        first += n;
    }
    // Shows that the walk accounts for all entries; a wrong count in one degree would shift all
    // the later ones.
    EXPECT_EQ (first, raw.size());
    return mults;
}

TEST (NBallModel, DegeneracyOfSphericalHarmonics)
{
    ShapeLib lib;
    struct Case
    {
        double A;
        std::vector<double> mults;
    };
    // Three dimensions give 2l + 1 and four give (l + 1) squared. In eight the true count for
    // degree 3 is 112, which the cap turns into 99. In one dimension the multiplicity stays at 1
    // for the higher degrees.
    for (const auto& c : { Case { 1, { 1, 1, 1, 1 } }, Case { 2, { 1, 2, 2, 2, 2 } }, Case { 3, { 1, 3, 5, 7, 9 } },
                           Case { 4, { 1, 4, 9, 16, 25 } }, Case { 8, { 1, 8, 35, 99, 99 } } })
    {
        SCOPED_TRACE (c.A);
        const auto mults = ballMultiplicities (lib, c.A);
        ASSERT_GE (mults.size(), c.mults.size());
        for (size_t l = 0; l < c.mults.size(); ++l)
            EXPECT_EQ (mults[l], c.mults[l]) << "degree " << l;
    }
}

TEST (NBallModel, OneDimensionIsAStringOfOddAndEvenDegrees)
{
    ShapeLib lib;
    const auto raw = lib.gen (NBall, 1, 0.3, 0.2);
    // Order -0.5 behaves like a cosine and has its zeros at odd multiples of pi / 2; order 0.5
    // behaves like a sine with zeros at multiples of pi. Relative to pi / 2 these are the odd and
    // the even whole numbers.
    const size_t degree0 = std::min (lib.besselZeros (-0.5, 28).size(), size_t (7));
    const size_t degree1 = std::min (lib.besselZeros (0.5, 28).size(), size_t (7));
    ASSERT_EQ (degree0, 7u);
    ASSERT_EQ (degree1, 7u);
    for (size_t k = 0; k < 7; ++k)
    {
        // The series loses about 1e-8 near x = 22, which bounds how exact the zeros are.
        EXPECT_NEAR (raw[k].ratio, 2.0 * k + 1, 1e-7);
        EXPECT_NEAR (raw[7 + k].ratio, 2.0 * k + 2, 1e-7);
    }
    EXPECT_EQ (raw[0].ratio, 1.0);
    // The first entry of degree 2: the first zero of order 1.5 is 4.4934, and divided by pi / 2
    // that gives 2.8606.
    EXPECT_NEAR (raw[14].ratio, 2.8606, 5e-5);
}

TEST (NBallModel, WeightFollowsTheSquareRootOfTheCappedDegeneracy)
{
    // In 8 dimensions degree 3 has 112 harmonics: multiplicity 99 but weight sqrt(9); degree 1 has 8.
    // The weights show in the ratio of amplitudes against the same radial profile evaluated here.
    ShapeLib lib;
    const double A = 8, pos = 0.3, pick = 0.2;
    // The strike and pickup radii, 0.332 and 0.29 here. They repeat the model's own mapping and
    // have to follow it if that changes.
    const double rs = 0.84 * pos + 0.08, rp = 0.7 * pick + 0.15;
    const auto raw = lib.gen (NBall, A, pos, pick);
    size_t first = 0;
    for (int l = 0; l <= 3; ++l)
    {
        const double nu = (0.5 * A + l) - 1;
        const auto& z = lib.besselZeros (nu, 28);
        // The radial part is x to the power 1 - A / 2 times the Bessel function, taken at both
        // radii. Dividing the amplitude by it leaves just the weight of the degree.
        const double profile = std::abs (std::pow (z[0] * rs, 1 - 0.5 * A) * besselJ (nu, z[0] * rs))
                               * (std::abs (std::pow (z[0] * rp, 1 - 0.5 * A) * besselJ (nu, z[0] * rp)) + 0.4);
        // The degeneracy under the root is capped at 9, so degree 2 with 35 harmonics already has
        // weight 3, the same as degree 3.
        const double weight[4] = { 1, std::sqrt (8.0), 3, 3 };
        EXPECT_NEAR (raw[first].amp / profile, weight[l], 1e-12) << "degree " << l;
        first += std::min (z.size(), size_t (7));
    }
}

// gen still returns entries, but none has a finite ratio. The builder has to drop them all and end
// with an empty template.
TEST (NBallModel, BelowOneDimensionEveryRatioIsDropped)
{
    ShapeLib lib;
    const auto raw = lib.gen (NBall, 0.5, 0.3, 0.2);
    ASSERT_FALSE (raw.empty());
    for (const auto& e : raw)
        EXPECT_FALSE (std::isfinite (e.ratio));
    EXPECT_EQ (lib.buildTemplate (test::params (NBall, 0.5)).count, 0);
}

TEST (TorusModel, DegenerateFamilies)
{
    ShapeLib lib;
    struct Case
    {
        double A;
        std::vector<std::pair<double, double>> ratioMult;
    };
    // A ratio is sqrt (A * A * i * i + j * j) over signed integers. On the square torus (1, 2)
    // with its signs and its swap gives eight modes at sqrt (5). For A = 3 the ratio 3 is reached
    // by (1, 0) and (0, 3), each with two signs.
    for (const auto& c : { Case { 1, { { 1, 4 }, { std::sqrt (2.0), 4 }, { 2, 4 }, { std::sqrt (5.0), 8 }, { std::sqrt (8.0), 4 }, { 3, 4 } } },
                           Case { 1.618, { { 1, 2 }, { 1.618, 2 }, { std::sqrt (1.618 * 1.618 + 1), 4 }, { 2, 2 } } },
                           Case { 3, { { 3, 4 } } } })
    {
        SCOPED_TRACE (c.A);
        const auto raw = lib.gen (Torus, c.A, 0.3, 0.2);
        double points = 0;
        for (const auto& e : raw)
            points += e.mult;
        // All integer pairs from -9 to 9 without the origin are 19 * 19 - 1 = 360. The sum does
        // not depend on A, which changes only how the pairs are grouped.
        EXPECT_EQ (points, 360.0);
        for (const auto& [ratio, mult] : c.ratioMult)
            EXPECT_EQ (multAt (raw, ratio), mult) << "ratio " << ratio;
    }
}

TEST (KleinModel, TwoUnitModesMergeIntoAPair)
{
    ShapeLib lib;
    const auto raw = lib.gen (Klein, 1, 0.3, 0.2);
    // gen lists the two unit modes as separate entries of multiplicity 1 each, and the next ratio
    // is already higher.
    EXPECT_EQ (raw[0].mult, 1.0);
    EXPECT_EQ (raw[1].mult, 1.0);
    EXPECT_GT (raw[2].ratio, 1.0);
    int nearOne = 0;
    // Counted in the finished template, where the two show up as a slightly split pair, both
    // within 0.01 of 1.
    const auto t = lib.buildTemplate (test::params (Klein, 1, 1, 10));
    for (int i = 0; i < t.count; ++i)
        nearOne += std::abs (t.ratio[i] - 1) < 0.01;
    EXPECT_EQ (nearOne, 2);
}

TEST (PrimesModel, LastPrimeFollowsTheExponent)
{
    ShapeLib lib;
    struct Case
    {
        double A, last, tolerance;
    };
    // The 48th prime is 223, so the last ratio is 111.5 to the power A: 1177.37 for 1.5 and
    // 10.5594 for 0.5.
    for (const auto& c : { Case { 1, 111.5, 0 }, Case { 1.5, 1177.37, 0.005 }, Case { 0.5, 10.5594, 5e-5 } })
    {
        const auto raw = lib.gen (Primes, c.A, 0.3, 0.2);
        ASSERT_EQ (raw.size(), 48u);
        EXPECT_EQ (raw[0].ratio, 1.0);
        EXPECT_NEAR (raw.back().ratio, c.last, c.tolerance) << c.A;
    }
}

TEST (CantorModel, BitsSetTheStepsAndTheAmplitudeDecay)
{
    ShapeLib lib;
    // g is 0.83 here and applies once per set bit. For k = 7, with three bits, the amplitude is
    // about 0.607 * 0.572 = 0.347.
    const double pos = 0, pick = 0.5, g = 0.1 * pick + 0.78;
    const auto raw = lib.gen (Cantor, 0.5, pos, pick);
    ASSERT_EQ (raw.size(), 64u);
    // At A = 0.5 the step doubles from bit to bit, so the ratio is 1 + 0.1875 * k: 7 for k = 32
    // and 12.8125 for k = 63.
    EXPECT_NEAR (raw[63].ratio, 12.8125, 1e-12);
    EXPECT_NEAR (raw[32].ratio, 7, 1e-12);
    for (int k : { 0, 1, 7, 42, 63 })
    {
        const int bits = __builtin_popcount (unsigned (k));
        EXPECT_NEAR (raw[size_t (k)].amp, (0.4 * std::abs (std::sin (0.9 * k)) + 0.6) * std::pow (g, bits), 1e-15);
    }
}

TEST (RecipModel, DepthRoundsAndNonPositiveDepthIsSilent)
{
    ShapeLib lib;
    EXPECT_EQ (lib.gen (Recip, 7.6, 0.3, 0.2).size(), 8u);
    EXPECT_EQ (lib.gen (Recip, 32, 0.3, 0.2).back().ratio, 32.0);
    // 0.4 rounds to 0 and counts as no depth at all. The empty list has to pass through the
    // builder without a lowest ratio to divide by.
    for (double A : { 0.0, 0.4, -5.0 })
    {
        EXPECT_TRUE (lib.gen (Recip, A, 0.3, 0.2).empty()) << A;
        EXPECT_EQ (lib.buildTemplate (test::params (Recip, A)).count, 0);
    }
}

TEST (ChaosModel, RatiosDependOnTheRoundedSeedAlone)
{
    ShapeLib lib;
    const auto ref = test::ratiosOf (lib.gen (Chaos, 7, 0.3, 0.2));
    ASSERT_EQ (ref.size(), 60u);
    // Equal neighbours are allowed, since random draws may coincide.
    for (size_t i = 1; i < ref.size(); ++i)
        EXPECT_GE (ref[i], ref[i - 1]);
    // The positions leave the ratios alone, and 6.6 rounds to the same seed 7; the last check
    // shows that the positions do change the amplitudes.
    EXPECT_EQ (test::ratiosOf (lib.gen (Chaos, 7, 0.9, 0.7)), ref);
    EXPECT_EQ (test::ratiosOf (lib.gen (Chaos, 6.6, 0.3, 0.2)), ref);
    EXPECT_NE (test::ratiosOf (lib.gen (Chaos, 8, 0.3, 0.2)), ref);
    EXPECT_NE (lib.gen (Chaos, 7, 0.9, 0.7)[0].amp, lib.gen (Chaos, 7, 0.3, 0.2)[0].amp);
}

TEST (MathModels, LowestRatioIsExactlyOne)
{
    ShapeLib lib;
    // Relies on the order of the enum: from Torus on, indices 13 to 19, the models state their
    // ratios relative to the lowest mode.
    for (int shape = Torus; shape <= Chaos; ++shape)
    {
        const auto& row = shapeTable[shape];
        for (double v : { 0.0, 0.13, 0.5, 0.77, 1.0 })
        {
            // Spreads A over the range given in the shape's table row, both ends included. The
            // result must be exactly 1, which holds if the lowest value is divided by itself.
            const double A = row.min + (row.max - row.min) * v;
            const auto r = test::sortedRatios (lib.gen (shape, A, 0.41, 0.63));
            ASSERT_FALSE (r.empty());
            EXPECT_EQ (r[0], 1.0) << row.id << " A " << A;
        }
    }
}

} // namespace
} // namespace quelto
