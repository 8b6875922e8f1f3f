// What holds for every template of every shape, over a sweep of the controls.

#include "ShapesTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>

namespace quelto
{
namespace
{

// Runs each row of shapeTable through the template builder and checks the results, with the row's
// index as the test parameter. The cases build templates with their own ShapeLib, so nothing
// computed in one test reaches another. They cover size, energy and padding, the order of the
// ratios, repeatability, and agreement with the raw ratio list. A separate plain test checks the
// table itself, whose ranges, defaults and ids the parameterised cases rely on.
class EveryShape : public ::testing::TestWithParam<int>
{
protected:
    const ShapeInfo& row() const { return shapeTable[GetParam()]; }

    // Both ends, the default and a point 37% of the way up. A range of 2 to 6 gives 3.48, so a
    // shape that steps by whole numbers is built from a fractional value too.
    std::vector<double> sweepOfA() const
    {
        const auto& r = row();
        return { r.min, r.def, r.max, r.min + (r.max - r.min) * 0.37 };
    }
};

struct Controls
{
    double pos, pick, stretch, bright;
};

constexpr Controls controlSweep[] = {
    { 0, 0, 0.5, -0.5 }, { 0.3, 0.2, 1, 0.3 }, { 1, 1, 2, 1.5 }, { 0.77, 0.41, 1.3, 0 }, { 0.5, 0.93, 0.8, 1 },
};

TEST_P (EveryShape, TemplatesAreNormalisedBoundedAndZeroPadded)
{
    ShapeLib lib;
    for (double A : sweepOfA())
        for (const auto& c : controlSweep)
            for (double warp : { 0.0, 17.0 })
            {
                // Filled by position, and TemplateParams takes stretch, warp and bright before pos
                // and pick, unlike Controls.
                const TemplateParams p { GetParam(), A, c.stretch, warp, c.bright, c.pos, c.pick };
                SCOPED_TRACE (testing::Message() << row().id << " A " << A << " pos " << c.pos << " pick " << c.pick
                                                 << " stretch " << c.stretch << " warp " << warp);
                const auto t = lib.buildTemplate (p);
                ASSERT_GT (t.count, 0);
                // Only a warp above zero may split modes, so without it the lower limit applies.
                // This is an ASSERT because the loops below index the arrays by count.
                ASSERT_LE (t.count, warp > 0 ? MAX_MODES : MAX_BASE);
                EXPECT_NEAR (test::energy (t), 1.0, 1e-12);
                for (int i = 0; i < t.count; ++i)
                {
                    ASSERT_TRUE (std::isfinite (t.ratio[i]) && t.ratio[i] > 0) << i;
                    // A negative amplitude passes; zero does not, as it is the padding value after
                    // the last mode.
                    ASSERT_TRUE (std::isfinite (t.amp[i]) && t.amp[i] != 0) << i;
                }
                for (int i = t.count; i < MAX_MODES; ++i)
                {
                    ASSERT_EQ (t.ratio[i], 0.0) << i;
                    ASSERT_EQ (t.amp[i], 0.0) << i;
                }
            }
}

TEST_P (EveryShape, UnsplitTemplatesAscendWithoutRepeats)
{
    ShapeLib lib;
    for (double A : sweepOfA())
    {
        const auto t = lib.buildTemplate (test::params (GetParam(), A, 1, 0, 0.3));
        // The gap is relative: at ratio 5 neighbours must differ by at least 5e-9, so
        // near-duplicates fail as well as exact ones.
        for (int i = 1; i < t.count; ++i)
            ASSERT_GE (t.ratio[i] - t.ratio[i - 1], t.ratio[i] * 1e-9) << row().id << " A " << A << " mode " << i;
    }
}

TEST_P (EveryShape, EqualInputsGiveBitIdenticalTemplates)
{
    const TemplateParams p { GetParam(), row().def, 1.1, 9, 0.4, 0.62, 0.33 };
    ShapeLib lib;
    const auto first = lib.buildTemplate (p);
    // Whatever the same library computes in between, including other cache entries.
    for (int other = 0; other < numShapes; ++other)
        if (other != GetParam())
            lib.buildTemplate ({ other, shapeTable[other].max, 1.4, 3, 0.1, 0.9, 0.8 });
    EXPECT_TRUE (test::bitIdentical (lib.buildTemplate (p), first));

    // An instance that has built nothing else must agree to the bit, so the result cannot depend
    // on what was built earlier.
    ShapeLib fresh;
    EXPECT_TRUE (test::bitIdentical (fresh.buildTemplate (p), first));
}

TEST_P (EveryShape, RawListMatchesTheTemplateWithoutPostProcessingChanges)
{
    // With stretch 1 and no split, every template ratio is one of the raw ratios.
    ShapeLib lib;
    const auto raw = test::ratiosOf (lib.gen (GetParam(), row().def, 0.3, 0.2));
    // Looked up by exact equality, so a ratio changed even by rounding fails. Raw ratios missing
    // from the template are not reported.
    const std::set<double> ratios (raw.begin(), raw.end());
    const auto t = lib.buildTemplate (test::params (GetParam(), row().def));
    for (int i = 0; i < t.count; ++i)
        EXPECT_EQ (ratios.count (t.ratio[i]), 1u) << row().id << " mode " << i;
}

// Range leaves out numShapes itself. The ids become test names, so they must be unique and valid
// in one; row here is the test's parameter info, not a table row.
INSTANTIATE_TEST_SUITE_P (Table, EveryShape, ::testing::Range (0, numShapes),
                          [] (const auto& row) { return std::string (shapeTable[row.param].id); });

TEST (ShapeTable, RowsAreConsistent)
{
    std::set<std::string> ids, names;
    for (int i = 0; i < numShapes; ++i)
    {
        const auto& r = shapeTable[i];
        SCOPED_TRACE (r.id);
        EXPECT_TRUE (ids.insert (r.id).second);
        EXPECT_TRUE (names.insert (r.name).second);
        EXPECT_LT (r.min, r.max);
        EXPECT_GE (r.def, r.min);
        EXPECT_LE (r.def, r.max);
        EXPECT_GT (r.step, 0.0);
        // Only the counting shapes step by whole numbers, and their range and default are whole.
        EXPECT_EQ (isContinuousShape (i), r.step != 1.0);
        if (! isContinuousShape (i))
        {
            EXPECT_EQ (r.min, std::floor (r.min));
            EXPECT_EQ (r.max, std::floor (r.max));
            EXPECT_EQ (r.def, std::floor (r.def));
        }
    }
    // Shapes are chosen by index, so these two pin the places of their rows against reordering.
    EXPECT_STREQ (shapeTable[0].id, "string");
    EXPECT_STREQ (shapeTable[19].id, "chaos");
    EXPECT_FALSE (isContinuousShape (-1));
    EXPECT_FALSE (isContinuousShape (numShapes));
}

} // namespace
} // namespace quelto
