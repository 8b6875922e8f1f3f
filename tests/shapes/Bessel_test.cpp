// logGamma, the Bessel series and the cached zero search.

#include "ShapesTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quelto
{
namespace
{

// logGamma gives the logarithm of the absolute value: gamma(-0.5) is about -3.545 and the expected
// result is ln 3.545 = 1.2655. The tolerance is relative for results above 1 in size and absolute
// below, since near the zeros at 1 and 2 a relative bound would demand too much.
TEST (LogGamma, MatchesReferenceValues)
{
    struct Case
    {
        double x, expected;
    };
    // Reference values to 20 digits; x < 0.5 goes through the reflection.
    for (const auto& c : { Case { 1, 0 }, Case { 2, 0 }, Case { 0.5, 0.57236494292470008707 },
                           Case { 0.25, 1.2880225246980774574 }, Case { 5, 3.1780538303479456196 },
                           Case { 10, 12.801827480081469611 }, Case { 30, 71.25703896716800901 },
                           Case { 0.01, 4.5994798780420217016 }, Case { -0.5, 1.2655121234846453965 },
                           Case { -2.5, -0.056243716497674050673 } })
        EXPECT_NEAR (logGamma (c.x), c.expected, 1e-13 * std::max (1.0, std::abs (c.expected))) << c.x;
}

TEST (LogGamma, AgreesWithTheLibraryOverTheRangeInUse)
{
    // The start at 0.03 puts the first few points below 0.5, so both the reflection and the direct
    // branch are compared.
    for (double x = 0.03; x < 40; x += 0.173)
        ASSERT_NEAR (logGamma (x), std::lgamma (x), 1e-12 * std::max (1.0, std::abs (std::lgamma (x)))) << x;
}

TEST (BesselJ, MatchesReferenceValues)
{
    struct Case
    {
        double nu, x, expected, tolerance;
    };
    // The series cancels more as x grows, hence the looser bound at 20.
    for (const auto& c : { Case { 0, 1, 0.76519768655796655145, 1e-15 }, Case { 1, 1, 0.44005058574493351596, 1e-15 },
                           Case { 0, 5, -0.17759677131433830435, 1e-14 }, Case { 2, 5, 0.046565116277752215532, 1e-14 },
                           Case { 1, 10, 0.04347274616886143667, 1e-12 }, Case { 5, 10, -0.23406152818679364044, 1e-12 },
                           Case { 2.3, 7.1, -0.30603381632440930951, 1e-13 }, Case { 0, 20, 0.16702466434058315473, 1e-8 } })
        EXPECT_NEAR (besselJ (c.nu, c.x), c.expected, c.tolerance) << "J_" << c.nu << "(" << c.x << ")";
}

TEST (BesselJ, HalfIntegerOrdersHaveClosedForms)
{
    for (double x : { 0.3, 1.7, 4.2, 9.9 })
    {
        // The amplitude factor shared by the three half-integer forms. Order -0.5 matters beyond
        // the formula: the one-dimensional ball asks for it at degree 0.
        const double s = std::sqrt (2 / (pi * x));
        EXPECT_NEAR (besselJ (-0.5, x), s * std::cos (x), 1e-13) << x;
        EXPECT_NEAR (besselJ (0.5, x), s * std::sin (x), 1e-13) << x;
        EXPECT_NEAR (besselJ (1.5, x), s * (std::sin (x) / x - std::cos (x)), 1e-13) << x;
    }
}

// J(nu-1) + J(nu+1) = 2 nu / x * J(nu) ties three orders together, so fractional orders can be
// checked without tabled values.
TEST (BesselJ, RealOrdersSatisfyTheRecurrence)
{
    for (double nu : { 1.3, 2.5, 4.77 })
        for (double x : { 2.0, 6.5, 11.0 })
            EXPECT_NEAR (besselJ (nu - 1, x) + besselJ (nu + 1, x), 2 * nu / x * besselJ (nu, x), 1e-12)
                << nu << " " << x;
}

// A negative x is not mirrored but treated as 0: J_0(-3) gives 1 where the true value is about
// -0.26. Orders above 0 give 0.
TEST (BesselJ, NonPositiveArgumentIsTheValueAtZero)
{
    EXPECT_EQ (besselJ (0, 0), 1.0);
    EXPECT_EQ (besselJ (0, -3), 1.0);
    EXPECT_EQ (besselJ (2, 0), 0.0);
    EXPECT_EQ (besselJ (1.5, -0.1), 0.0);
}

TEST (BesselZeros, FindsTheZerosBelowTheBound)
{
    ShapeLib lib;
    // The ninth zero of J_0 is near 27.49 and the tenth near 30.63, so a bound of 30 leaves nine.
    const auto& j0 = lib.besselZeros (0, 30);
    ASSERT_EQ (j0.size(), 9u);
    EXPECT_NEAR (j0.front(), 2.4048256, 1e-7);
    // The series' rounding near x = 27 shows in the last zero (the exact one is 27.4934791).
    EXPECT_NEAR (j0.back(), 27.4934760, 1e-7);

    const auto& j1 = lib.besselZeros (1, 30);
    ASSERT_EQ (j1.size(), 9u);
    EXPECT_NEAR (j1.front(), 3.8317060, 1e-7);

    const auto& j14 = lib.besselZeros (14, 28);
    ASSERT_EQ (j14.size(), 3u);
    EXPECT_NEAR (j14[0], 18.9000, 5e-5);
    EXPECT_NEAR (j14[1], 23.1158, 5e-5);
    EXPECT_NEAR (j14[2], 26.9074, 5e-5);

    // The first positive zero of J_nu lies above nu itself, so order 40 has none below 28 and the
    // list is empty.
    EXPECT_TRUE (lib.besselZeros (40, 28).empty());
}

TEST (BesselZeros, AreAscendingSignChangesOfTheSeries)
{
    ShapeLib lib;
    for (double nu : { 0.0, 0.5, 2.7, 7.0 })
    {
        const auto& z = lib.besselZeros (nu, 28);
        ASSERT_FALSE (z.empty());
        for (size_t k = 0; k < z.size(); ++k)
        {
            EXPECT_LT (std::abs (besselJ (nu, z[k])), 1e-6) << nu << " zero " << k;
            // Opposite signs 0.001 to either side show a real crossing, which a small value alone
            // would not.
            EXPECT_LT (besselJ (nu, z[k] - 1e-3) * besselJ (nu, z[k] + 1e-3), 0.0) << nu << " zero " << k;
            if (k > 0)
            {
                EXPECT_GT (z[k] - z[k - 1], 0.04);
            }
        }
    }
}

// No zero of J_0 lies between 28 and 30, so both lists hold the same nine zeros and yet are stored
// separately. The repeated call returns the same address and adds no list.
TEST (BesselZeroCache, TheBoundIsPartOfTheKey)
{
    ShapeLib lib;
    const auto* a = &lib.besselZeros (0, 30);
    const auto* b = &lib.besselZeros (0, 28);
    EXPECT_NE (a, b);
    EXPECT_EQ (lib.cachedZeroLists(), 2u);
    EXPECT_EQ (a->size(), 9u);
    EXPECT_EQ (b->size(), 9u);
    EXPECT_EQ (&lib.besselZeros (0, 30), a);
    EXPECT_EQ (lib.cachedZeroLists(), 2u);
}

// 1.00004 and 0.99996 both round to 1.0000 and share a list, while 1.00006 rounds to 1.0001 and
// gets its own zeros.
TEST (BesselZeroCache, OrdersRoundToFourDecimals)
{
    ShapeLib lib;
    const auto* one = &lib.besselZeros (1, 28);
    EXPECT_EQ (&lib.besselZeros (1.00004, 28), one);
    EXPECT_EQ (&lib.besselZeros (0.99996, 28), one);
    EXPECT_EQ (lib.cachedZeroLists(), 1u);
    const auto* next = &lib.besselZeros (1.00006, 28);
    EXPECT_NE (next, one);
    EXPECT_EQ (lib.cachedZeroLists(), 2u);
    EXPECT_NE ((*next)[0], (*one)[0]);
}

TEST (BesselZeroCache, ListsStayPutWhileTheCacheGrows)
{
    ShapeLib lib;
    const auto& first = lib.besselZeros (3, 28);
    const std::vector<double> copy = first;
    // The orders run from 0 to 4.9 in steps of 0.1. The references handed out earlier have to
    // survive these insertions, because callers hold them while asking for further orders.
    for (int i = 0; i < 50; ++i)
        lib.besselZeros (0.1 * i, 28);
    EXPECT_EQ (&lib.besselZeros (3, 28), &first);
    EXPECT_EQ (first, copy);
}

TEST (BesselZeroCache, MembraneNeedsSeventeenKeysAndTheBallSeventeenPerDimension)
{
    ShapeLib lib;
    // Neither A nor the two positions enter the key for the membrane, so the second call finds all
    // its lists in the cache.
    lib.gen (6, 0.4, 0.3, 0.2);
    EXPECT_EQ (lib.cachedZeroLists(), 17u);
    lib.gen (6, 0.9, 0.7, 0.1);
    EXPECT_EQ (lib.cachedZeroLists(), 17u);

    ShapeLib ball;
    ball.gen (12, 4, 0.3, 0.2);
    EXPECT_EQ (ball.cachedZeroLists(), 17u);
    ball.gen (12, 4, 0.9, 0.6);
    // Half of 4.00004 moves each order by 0.00002, which the rounding absorbs. At 4.5 the orders
    // shift by 0.25, so all 17 degrees need new lists.
    ball.gen (12, 4.00004, 0.3, 0.2);
    EXPECT_EQ (ball.cachedZeroLists(), 17u);
    ball.gen (12, 4.5, 0.3, 0.2);
    EXPECT_EQ (ball.cachedZeroLists(), 34u);
}

TEST (BesselZeroCache, NearbyBallDimensionsReuseTheZerosOfTheFirst)
{
    // The one place where equal inputs may give different templates: what was cached before.
    const auto p = test::params (12, 4.0002, 1, 5, 0.3);
    ShapeLib fresh;
    const auto own = fresh.buildTemplate (p);

    ShapeLib warmed;
    // Dimension 4.0002 gives order 1.0001 at degree 0 and 4.00028 gives 1.00014, which rounds to
    // the same key. The second build therefore uses zeros computed for the slightly larger order.
    warmed.buildTemplate (test::params (12, 4.00028, 1, 5, 0.3));
    const auto reused = warmed.buildTemplate (p);

    // The borrowed zeros may shift a ratio by at most one part in 10000 and must not change how
    // many modes survive.
    ASSERT_EQ (own.count, reused.count);
    EXPECT_FALSE (test::bitIdentical (own, reused));
    for (int i = 0; i < own.count; ++i)
        EXPECT_NEAR (reused.ratio[i], own.ratio[i], 1e-4 * own.ratio[i]);
}

} // namespace
} // namespace quelto
