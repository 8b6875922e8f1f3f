// The post-processing of the template builder, driven with crafted raw lists.

#include "ShapesTestUtil.h"

#include "shapes/Mulberry32.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace quelto
{
namespace
{

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Feeds a handmade list straight into the post-processing, so a test controls each ratio,
// amplitude and multiplicity. The list is taken by value, which leaves the caller's copy intact
// for later comparison.
ModeTemplate build (std::vector<RawMode> raw, double warp = 0, double stretch = 1, double bright = 0)
{
    return buildFromRaw (std::move (raw), test::params (0, 0, stretch, warp, bright));
}

// Two modes of opposite sign far above the modes under test, so that the signs stay as they are.
std::vector<RawMode> withBalancedPads (std::vector<RawMode> raw)
{
    // Ratios 100 and 101 sort behind the modes under test, which therefore start at index 0. Their
    // amplitude of 1 also serves as a reference: dividing by a pad's amplitude cancels the final
    // normalisation.
    raw.push_back ({ 100, 1, 1 });
    raw.push_back ({ 101, -1, 1 });
    return raw;
}

// How many template modes lie near each whole ratio: the copies a degenerate entry was split into.
std::map<long, int> copiesPerWholeRatio (const ModeTemplate& t)
{
    // Rounding works as a key because split copies stay close to their origin. At warp 10 a pair
    // moves at most 6.5 cents, about 0.4 percent, so copies of ratio 14 stay within 0.06 of it.
    std::map<long, int> copies;
    for (int i = 0; i < t.count; ++i)
        ++copies[std::lround (t.ratio[i])];
    return copies;
}

TEST (TemplateFilter, OnlyFiniteEntriesWithPositiveRatioSurvive)
{
    for (double survivorAmp : { 0.5, -0.5 })
    {
        SCOPED_TRACE (survivorAmp);
        // Each of the first seven entries breaks one condition on ratio or amplitude. The last has
        // a NaN multiplicity, which must not disqualify it.
        const auto t = build ({ { nan, 1, 1 },
                                { inf, 1, 1 },
                                { -inf, 1, 1 },
                                { 1, nan, 1 },
                                { 2, inf, 1 },
                                { 0, 1, 1 },
                                { -1, 1, 1 },
                                { 3, survivorAmp, nan } });
        // A lone amplitude is always re-signed, and the first draw of seed 777 makes it positive.
        ASSERT_EQ (t.count, 1);
        EXPECT_EQ (t.ratio[0], 3.0);
        // Normalising a single mode to unit energy gives magnitude 1, whatever its input amplitude
        // was.
        EXPECT_EQ (t.amp[0], 1.0);
    }
}

TEST (TemplateFilter, NothingUsableGivesAnEmptyTemplate)
{
    // Three ways to end up with nothing: no input, amplitudes that are all zero (including
    // negative zero), and entries the filter rejects.
    const std::vector<std::vector<RawMode>> cases = {
        {},
        { { 1, 0, 1 }, { 2, 0, 3 }, { 3, -0.0, 1 } },
        { { nan, 1, 1 }, { 0, 1, 1 } },
    };
    for (const auto& raw : cases)
    {
        const auto t = build (raw, 10);
        EXPECT_EQ (t.count, 0);
        // Checks the whole arrays, not just the first count slots, because an empty template must
        // be zeroed throughout.
        for (int i = 0; i < MAX_MODES; ++i)
        {
            ASSERT_EQ (t.ratio[i], 0.0);
            ASSERT_EQ (t.amp[i], 0.0);
        }
    }
}

TEST (TemplatePruning, KeepsOnlyAmplitudesStrictlyAboveTwoThousandthsOfTheLargest)
{
    // The largest amplitude is 1, so the limit is 0.002. The entry at exactly -0.002 goes, 0.0021
    // stays, and the sign plays no part in the comparison.
    const auto t = build ({ { 1, 1, 1 }, { 2, -0.002, 1 }, { 3, 0.0021, 1 }, { 4, -0.5, 1 }, { 5, 0.001, 1 } });
    ASSERT_EQ (t.count, 3);
    EXPECT_EQ (t.ratio[0], 1.0);
    EXPECT_EQ (t.ratio[1], 3.0);
    EXPECT_EQ (t.ratio[2], 4.0);
}

TEST (TemplateSort, OrdersByRatioAndCarriesTheAmplitudes)
{
    const auto t = build ({ { 3, 0.3, 1 }, { 1, -0.1, 1 }, { 2, 0.2, 1 } });
    ASSERT_EQ (t.count, 3);
    EXPECT_EQ (t.ratio[0], 1.0);
    EXPECT_EQ (t.ratio[1], 2.0);
    EXPECT_EQ (t.ratio[2], 3.0);
    // Quotients are compared because normalisation scales all amplitudes by one common factor.
    // Here 0.2 / -0.1 gives -2 and 0.3 / -0.1 gives -3.
    EXPECT_DOUBLE_EQ (t.amp[1] / t.amp[0], -2.0);
    EXPECT_DOUBLE_EQ (t.amp[2] / t.amp[0], -3.0);
}

TEST (TemplateSort, EqualRatiosMergeInGenerationOrder)
{
    // 0.3 then -0.3 sum to 0 (positive), and adding -0.4 then stays positive; starting with -0.4 the
    // running sum is negative throughout. Only a stable sort keeps these apart.
    struct Case
    {
        std::vector<double> amps;
        double sign;
    };
    for (const auto& c : { Case { { 0.3, -0.3, -0.4 }, 1.0 }, Case { { -0.4, 0.3, -0.3 }, -1.0 } })
    {
        // The modes at 3 and 2 have opposite signs, so both signs are present however the run at
        // ratio 1 merges and no redraw hides the result. The one at 3 is also the unit reference
        // for the quotient below.
        std::vector<RawMode> raw { { 3, 1, 1 } };
        for (double a : c.amps)
            raw.push_back ({ 1, a, 1 });
        raw.push_back ({ 2, -1, 1 });
        const auto t = build (raw);
        ASSERT_EQ (t.count, 3);
        EXPECT_EQ (t.ratio[0], 1.0);
        // The magnitude is the same in either order: 0.09 + 0.09 + 0.16 = 0.34. Only the sign
        // reveals the order in which the entries were merged.
        EXPECT_NEAR (t.amp[0] / t.amp[2], c.sign * std::sqrt (0.34), 1e-12);
    }
}

TEST (TemplateSort, TiesKeepGenerationOrderInALongShuffledList)
{
    // Twenty runs of three equal ratios, handed over interleaved and in descending ratio. Even runs
    // merge positive only when their entries stay in order; odd runs merge negative in any order.
    const double orderSensitive[3] = { 0.3, -0.3, -0.4 };
    const double alwaysNegative[3] = { 0.3, -0.3, -0.45 };
    std::vector<RawMode> raw;
    // The slot loop is outermost, so equal ratios sit 20 places apart. The length matters: common
    // std::sort implementations use insertion sort on short ranges, which keeps ties in order and
    // would let an unstable sort pass.
    for (int slot = 0; slot < 3; ++slot)
        for (int run = 19; run >= 0; --run)
            raw.push_back ({ run + 1.0, (run % 2 ? alwaysNegative : orderSensitive)[slot], 1 });
    const auto t = build (raw);
    ASSERT_EQ (t.count, 20);
    for (int run = 0; run < 20; ++run)
    {
        EXPECT_EQ (t.ratio[run], run + 1.0);
        EXPECT_EQ (t.amp[run] > 0, run % 2 == 0) << "run " << run;
    }
}

struct MergeCase
{
    const char* name;
    double a1, a2, merged;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in failure
// messages instead of the raw bytes of the struct.
void PrintTo (const MergeCase& c, std::ostream* os) { *os << c.name; }

class TemplateMergeSign : public ::testing::TestWithParam<MergeCase>
{
};

TEST_P (TemplateMergeSign, RootSumSquareSignedBySum)
{
    const auto& c = GetParam();
    const auto t = build ({ { 1, c.a1, 1 }, { 1, c.a2, 1 }, { 2, 1, 1 }, { 3, -1, 1 } });
    ASSERT_EQ (t.count, 3);
    // The mode at ratio 2 has raw amplitude 1, so the quotient is the merged amplitude itself. For
    // 0.2 and -0.5 that is -sqrt (0.29), about -0.5385; the tolerance allows for expectations
    // rounded to four decimals.
    EXPECT_NEAR (t.amp[0] / t.amp[1], c.merged, 1e-4);
}

// The row names become test name suffixes, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P (Cases, TemplateMergeSign,
                          ::testing::Values (MergeCase { "ZeroSumIsPositive", 0.3, -0.3, 0.4243 },
                                             MergeCase { "ZeroSumOtherOrder", -0.3, 0.3, 0.4243 },
                                             MergeCase { "NegativeSum", 0.2, -0.5, -0.5385 },
                                             MergeCase { "BothPositive", 0.6, 0.8, 1.0 },
                                             MergeCase { "BothNegative", -0.6, -0.8, -1.0 }),
                          [] (const auto& row) { return std::string (row.param.name); });

TEST (TemplateMerge, ToleranceIsOneInAThousandMillion)
{
    struct Case
    {
        double second;
        int modes;
    };
    // The gaps 0 and 5e-10 lie inside the tolerance of 1e-9 and leave one mode; 2e-9 lies outside
    // and leaves two.
    for (const auto& c : { Case { 1.0, 1 }, Case { 1 + 5e-10, 1 }, Case { 1 + 2e-9, 2 } })
    {
        SCOPED_TRACE (c.second);
        const auto t = build (withBalancedPads ({ { 1, 0.5, 1 }, { c.second, 0.5, 1 } }));
        EXPECT_EQ (t.count, c.modes + 2);
        EXPECT_EQ (t.ratio[0], 1.0);
    }
}

TEST (TemplateMerge, LaterEntriesCompareWithTheFirstRatioOfTheRun)
{
    // The third is within tolerance of the second but not of the first.
    const auto t = build (withBalancedPads ({ { 1, 0.5, 1 }, { 1 + 0.6e-9, 0.5, 1 }, { 1 + 1.2e-9, 0.5, 1 } }));
    ASSERT_EQ (t.count, 4);
    EXPECT_EQ (t.ratio[0], 1.0);
    EXPECT_EQ (t.ratio[1], 1 + 1.2e-9);
    // The first two entries merge to sqrt (0.25 + 0.25) while the third keeps 0.5, which makes the
    // quotient sqrt (2).
    EXPECT_NEAR (t.amp[0] / t.amp[1], std::sqrt (2.0), 1e-12);
}

TEST (TemplateMerge, MultiplicitiesAddAndDecideTheSplit)
{
    // Two singles at one ratio become a pair; a pair and a single become a triple.
    const auto pair = build (withBalancedPads ({ { 1, 0.5, 1 }, { 1 + 5e-10, 0.5, 1 } }), 10);
    EXPECT_EQ (copiesPerWholeRatio (pair)[1], 2);
    const auto triple = build (withBalancedPads ({ { 1, 0.5, 2 }, { 1, 0.5, 1 } }), 10);
    EXPECT_EQ (copiesPerWholeRatio (triple)[1], 3);
}

TEST (TemplateStretch, ZeroMeansOne)
{
    ShapeLib lib;
    // The nonzero warp and bright send both templates through splitting and tilting as well, so a
    // stretch of zero must act as one all the way to the final values.
    const auto one = lib.buildTemplate (test::params (0, 0.0005, 1, 7, 0.3));
    const auto zero = lib.buildTemplate (test::params (0, 0.0005, 0, 7, 0.3));
    EXPECT_TRUE (test::bitIdentical (one, zero));
}

TEST (TemplateStretch, AppliesBeforeSortingAndMerging)
{
    // Stretch is the exponent applied to each ratio: with 2, the ratios 3, 1, 2 become 9, 1, 4 and
    // come out sorted.
    const auto squared = build ({ { 3, 1, 1 }, { 1, -1, 1 }, { 2, 1, 1 } }, 0, 2);
    ASSERT_EQ (squared.count, 3);
    EXPECT_EQ (squared.ratio[0], 1.0);
    EXPECT_EQ (squared.ratio[1], 4.0);
    EXPECT_EQ (squared.ratio[2], 9.0);

    // A negative exponent reverses the order, which the sort then restores.
    const auto inverted = build ({ { 0.5, 1, 1 }, { 2, -1, 1 }, { 4, 1, 1 } }, 0, -1);
    ASSERT_EQ (inverted.count, 3);
    EXPECT_EQ (inverted.ratio[0], 0.25);
    EXPECT_EQ (inverted.ratio[1], 0.5);
    EXPECT_EQ (inverted.ratio[2], 2.0);

    // 7e-10 apart merges; squared, the gap doubles past the tolerance.
    const std::vector<RawMode> close = withBalancedPads ({ { 1, 0.5, 1 }, { 1 + 7e-10, 0.5, 1 } });
    EXPECT_EQ (build (close, 0, 1).count, 3);
    // (1 + 7e-10) squared is about 1 + 1.4e-9, beyond the 1e-9 tolerance. Merging before
    // stretching would give 3 modes here as well.
    EXPECT_EQ (build (close, 0, 2).count, 4);
}

TEST (TemplateStretch, ZeroMultiplicityCountsAsOne)
{
    // The zero counts as one, so the merged multiplicity is 1 + 2 = 3. Were it added as zero, the
    // entry would split into only two copies.
    const auto t = build (withBalancedPads ({ { 1, 0.5, 0 }, { 1, 0.5, 2 } }), 10);
    EXPECT_EQ (copiesPerWholeRatio (t)[1], 3);
}

TEST (TemplateCap, KeepsTheFortyEightLowestRatios)
{
    std::vector<RawMode> raw;
    // Descending input puts the highest ratios first, so cutting the list before sorting would
    // keep 60 down to 13 instead of 1 to 48.
    for (int n = 60; n >= 1; --n)
        raw.push_back ({ double (n), n % 2 ? 1.0 : -1.0, 1 });
    const auto t = build (raw, 10);
    ASSERT_EQ (t.count, MAX_BASE);
    for (int i = 0; i < MAX_BASE; ++i)
        ASSERT_EQ (t.ratio[i], i + 1.0);
}

TEST (TemplateSplit, PairAndTripleOffsetsFollowTheSeed1234Draws)
{
    // Draws of seed 1234 as published: 0.073295, 0.703412, 0.902856.
    const double u[3] = { 0.073295, 0.703412, 0.902856 };
    const double warp = 20;
    // The draw scales the detuning by 0.7 to 1.3, and j - half places the copy below, on or above
    // the centre. For the pair's first copy, (0.6 * 0.073295 + 0.7) * -0.5 * 20 is about -7.44
    // cents, which takes ratio 2 to about 1.9914.
    const auto offset = [&] (int draw, double j, double half) {
        return std::pow (2.0, ((0.6 * u[draw] + 0.7) * ((j - half) * warp)) / 1200);
    };

    const auto pair = build (withBalancedPads ({ { 2, 0.8, 2 } }), warp);
    ASSERT_EQ (pair.count, 4);
    EXPECT_NEAR (pair.ratio[0], 2 * offset (0, 0, 0.5), 1e-6);
    EXPECT_NEAR (pair.ratio[1], 2 * offset (1, 1, 0.5), 1e-6);
    EXPECT_DOUBLE_EQ (pair.amp[0], pair.amp[1]);
    // Each copy gets the amplitude divided by the root of the number of copies, so splitting keeps
    // the entry's energy.
    EXPECT_NEAR (pair.amp[0] / pair.amp[2], 0.8 / std::sqrt (2.0), 1e-12);

    const auto triple = build (withBalancedPads ({ { 2, 0.8, 3 } }), warp);
    ASSERT_EQ (triple.count, 5);
    EXPECT_NEAR (triple.ratio[0], 2 * offset (0, 0, 1), 1e-6);
    // The middle copy has j - half = 0 and stays exactly on the ratio, yet it uses up a draw: the
    // upper copy takes draw 2, not draw 1.
    EXPECT_EQ (triple.ratio[1], 2.0);
    EXPECT_NEAR (triple.ratio[2], 2 * offset (2, 2, 1), 1e-6);
    EXPECT_NEAR (triple.amp[0] / triple.amp[3], 0.8 / std::sqrt (3.0), 1e-12);
}

TEST (TemplateSplit, DrawsRunOnAcrossEntriesInRatioOrder)
{
    const double warp = 12;
    // The pair is listed before the triple, so draws handed out in input order would give other
    // ratios. The single at 5 is not split and supplies the negative sign.
    const auto t = build ({ { 3, 0.5, 2 }, { 2, 0.5, 3 }, { 5, -0.5, 1 } }, warp);
    ASSERT_EQ (t.count, 6);
    Mulberry32 rng (1234);
    double draws[5];
    for (double& d : draws)
        d = rng.next();
    // The triple at ratio 2 takes draws 0 to 2 (the middle one too), the pair at 3 draws 3 and 4.
    EXPECT_DOUBLE_EQ (t.ratio[3], 3 * std::pow (2.0, ((0.6 * draws[3] + 0.7) * (-0.5 * warp)) / 1200));
    EXPECT_DOUBLE_EQ (t.ratio[4], 3 * std::pow (2.0, ((0.6 * draws[4] + 0.7) * (0.5 * warp)) / 1200));
}

TEST (TemplateSplit, NothingSplitsWithoutPositiveWarpOrMultiplicity)
{
    struct Case
    {
        double warp, mult;
        int copies;
    };
    // Multiplicities below 2 leave one copy and those above 3 are held at 3. The last row shows
    // that even a tiny warp splits, and that its nearly equal copies are not merged again.
    for (const auto& c : { Case { 0, 3, 1 }, Case { -5, 3, 1 }, Case { 10, 1, 1 }, Case { 10, 0.5, 1 },
                           Case { 10, 2, 2 }, Case { 10, 3, 3 }, Case { 10, 7, 3 }, Case { 1e-9, 2, 2 } })
    {
        SCOPED_TRACE (testing::Message() << "warp " << c.warp << " mult " << c.mult);
        const auto t = build (withBalancedPads ({ { 1, 0.5, c.mult } }), c.warp);
        EXPECT_EQ (copiesPerWholeRatio (t)[1], c.copies);
    }
}

TEST (TemplateSplit, BudgetIsCheckedPerEntry)
{
    // 48 entries: 11 triples leave a budget of 2; a pair leaves 1; the next triple no longer fits,
    // but the pair after it still does.
    std::vector<RawMode> raw;
    for (int n = 1; n <= 48; ++n)
    {
        // MAX_MODES is 72. Eleven triples raise 48 to 70 and the pair at 12 makes 71; the triple
        // at 13 would need two more slots and stays single, while the pair at 14 takes the last
        // one.
        const double mult = n <= 11 ? 3 : n == 12 || n == 14 ? 2 : n == 13 ? 3 : 1;
        raw.push_back ({ double (n), n % 2 ? 1.0 : -1.0, mult });
    }
    const auto t = build (raw, 10);
    EXPECT_EQ (t.count, MAX_MODES);
    auto copies = copiesPerWholeRatio (t);
    for (int n = 1; n <= 48; ++n)
    {
        const int expected = n <= 11 ? 3 : n == 12 || n == 14 ? 2 : 1;
        EXPECT_EQ (copies[n], expected) << "ratio " << n;
    }
}

TEST (TemplateSplit, StringCourseFillsTheVoiceWithTwelveTriples)
{
    ShapeLib lib;
    ASSERT_EQ (lib.buildTemplate (test::params (0, 0, 1, 0)).count, MAX_BASE);
    const auto t = lib.buildTemplate (test::params (0, 0, 1, 6));
    // Twelve triples add two modes each: 48 + 24 = 72, the full capacity.
    EXPECT_EQ (t.count, MAX_MODES);
    auto copies = copiesPerWholeRatio (t);
    // The twelve lowest surviving partials become triples, the next 36 stay single.
    ASSERT_EQ (copies.size(), 48u);
    // The map iterates in ascending ratio, so rank counts the partials that are present. The ratio
    // itself would not do, as pruned partials can leave gaps.
    int rank = 0;
    for (const auto& [ratio, n] : copies)
        EXPECT_EQ (n, rank++ < 12 ? 3 : 1) << "ratio " << ratio;
}

struct SignCase
{
    int negatives;
    bool scattered;
};

void PrintTo (const SignCase& c, std::ostream* os) { *os << c.negatives << " negative of 10"; }

class TemplateSignScatter : public ::testing::TestWithParam<SignCase>
{
};

TEST_P (TemplateSignScatter, OnlyLopsidedSignsAreRedrawn)
{
    const auto& c = GetParam();
    std::vector<RawMode> raw;
    for (int i = 0; i < 10; ++i)
        raw.push_back ({ i + 1.0, (i < c.negatives ? -1.0 : 1.0) * (1 + 0.1 * i), 1 });
    const auto t = build (raw);
    ASSERT_EQ (t.count, 10);
    Mulberry32 rng (777);
    for (int i = 0; i < 10; ++i)
    {
        // A redraw takes one draw per mode in ratio order, with values below 0.5 giving a negative
        // sign. It replaces the old signs entirely instead of flipping some of them.
        const double expectedSign = c.scattered ? (rng.next() < 0.5 ? -1.0 : 1.0) : std::copysign (1.0, raw[(size_t) i].amp);
        EXPECT_EQ (std::copysign (1.0, t.amp[i]), expectedSign) << "mode " << i;
        EXPECT_NEAR (std::abs (t.amp[i] / t.amp[0]), 1 + 0.1 * i, 1e-12);
    }
}

// The rows sit on both sides of the boundary: one dissenting sign in ten is enough to keep the
// signs, while none at all, in either direction, triggers the redraw.
INSTANTIATE_TEST_SUITE_P (NegativesOutOfTen, TemplateSignScatter,
                          ::testing::Values (SignCase { 0, true }, SignCase { 1, false }, SignCase { 3, false },
                                             SignCase { 9, false }, SignCase { 10, true }));

TEST (TemplateTilt, AmplitudesScaleByRatioToMinusBright)
{
    struct Case
    {
        double bright;
        double expected[3];
    };
    // With bright 1, ratios 1, 2 and 4 scale their amplitudes by 1, 1/2 and 1/4. A negative bright
    // raises the upper modes: 4 to the power 0.5 gives 2.
    for (const auto& c : { Case { 0, { 1, -1, 1 } }, Case { 1, { 1, -0.5, 0.25 } }, Case { -0.5, { 1, -std::sqrt (2.0), 2 } },
                           Case { 2, { 1, -0.25, 0.0625 } } })
    {
        SCOPED_TRACE (c.bright);
        const auto t = build ({ { 1, 1, 1 }, { 2, -1, 1 }, { 4, 1, 1 } }, 0, 1, c.bright);
        ASSERT_EQ (t.count, 3);
        // Energy is normalised after the tilt. For bright 1 the norm is sqrt (1.3125), about
        // 1.1456, so the first amplitude ends near 0.8729.
        const double norm = std::sqrt (c.expected[0] * c.expected[0] + c.expected[1] * c.expected[1]
                                       + c.expected[2] * c.expected[2]);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR (t.amp[i], c.expected[i] / norm, 1e-14);
        EXPECT_NEAR (test::energy (t), 1.0, 1e-14);
    }
}

TEST (TemplateEnergy, TinyAmplitudesStillNormaliseToOne)
{
    // The squares are near 1e-300, still above the smallest normal double. Pruning is relative to
    // the largest amplitude, so both modes survive; a fixed threshold would drop them.
    const auto t = build ({ { 1, 1e-150, 1 }, { 2, -2e-150, 1 } });
    ASSERT_EQ (t.count, 2);
    EXPECT_NEAR (test::energy (t), 1.0, 1e-12);
}

} // namespace
} // namespace quelto
