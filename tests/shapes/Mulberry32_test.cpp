/*
 * Pins down the random generator that the template builder draws from. Known first draws fix the
 * sequence for two seeds, a range check covers further seeds, and a last test holds the object
 * against the static form working on a bare state.
 */
#include "shapes/Mulberry32.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace quelto
{

struct SeedCase
{
    uint32_t seed;
    double first[3];
};

class Mulberry32Sequence : public ::testing::TestWithParam<SeedCase>
{
};

// The expected draws are given to six decimals, so the tolerance is half a unit of the last one.
TEST_P (Mulberry32Sequence, FirstDrawsMatchTheKnownSequence)
{
    const auto& c = GetParam();
    Mulberry32 rng (c.seed);
    for (double expected : c.first)
        EXPECT_NEAR (rng.next(), expected, 5e-7);
}

// 1234 splits degenerate modes, 777 scatters signs: both sequences are part of every template.
INSTANTIATE_TEST_SUITE_P (BuilderSeeds, Mulberry32Sequence,
                          ::testing::Values (SeedCase { 777, { 0.686379, 0.034451, 0.192387 } },
                                             SeedCase { 1234, { 0.073295, 0.703412, 0.902856 } }));

TEST (Mulberry32, DrawsAreWholeMultiplesOfTwoToTheMinus32InUnitInterval)
{
    for (uint32_t seed : { 0u, 1u, 0xFFFFFFFFu, 0x9E3779B9u })
    {
        Mulberry32 rng (seed);
        for (int i = 0; i < 1000; ++i)
        {
            const double u = rng.next();
            ASSERT_GE (u, 0.0);
            ASSERT_LT (u, 1.0);
            // Multiplying by 2 to the 32 is exact in a double, so a draw with finer bits would
            // leave a fraction here.
            const double scaled = u * 4294967296.0;
            ASSERT_EQ (scaled, std::floor (scaled));
        }
    }
}

// nextFrom takes the state by reference and advances it, so one call per draw keeps both in step.
TEST (Mulberry32, BareStateAdvancesLikeTheObject)
{
    Mulberry32 rng (42);
    uint32_t state = 42;
    for (int i = 0; i < 100; ++i)
    {
        ASSERT_EQ (rng.next(), Mulberry32::nextFrom (state));
        ASSERT_EQ (rng.state, state);
    }
}

} // namespace quelto
