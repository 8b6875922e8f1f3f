// Body resonator: band design from the body table and the filter bank.
#include "processor/dsp/BodyResonator.h"
#include "processor/dsp/BodyTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace quelto;

namespace
{
constexpr double pi = 3.141592653589793;

// Centre frequency, Q and gain read back from a band's coefficients (inverting the cookbook design).
struct Recovered
{
    double frequency, q, gain;
};

// Solves the band-pass formulas backwards: a2 = (1 - alpha) / (1 + alpha) gives alpha, a1 = -2
// cos(w) / (1 + alpha) gives w, and Q is sin(w) / (2 alpha). This holds for a designed band only:
// with all coefficients 0 it would report alpha 1 and a quarter of the sample rate, so a silent
// band's frequency has to be read from a design at a higher rate.
Recovered recover (const BodyBand& b, double rate, double norm)
{
    const double alpha = (1.0 - b.a2) / (1.0 + b.a2);
    // acos returns 0 to pi, so w / pi is the fraction of Nyquist and the frequency lies between 0
    // and half the rate.
    const double w = std::acos (-b.a1 * (1.0 + alpha) / 2.0);
    return { w / pi * rate * 0.5, std::sin (w) / (2.0 * alpha), b.gain / norm };
}

// Gain is not looked at, because a band that is switched off by its coefficients still carries its
// gain.
bool silent (const BodyBand& b) { return b.b0 == 0 && b.b1 == 0 && b.b2 == 0 && b.a1 == 0 && b.a2 == 0; }

// Transposed direct form II of one band, one channel, written out for comparison.
std::vector<double> referenceBand (const BodyBand& b, const std::vector<double>& x)
{
    std::vector<double> y (x.size());
    double z1 = 0, z2 = 0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        const double out = b.b0 * x[i] + z1;
        // The grouping of this sum matters: floating-point addition depends on its order, and the
        // comparison with the filter bank asks for equal bits. Gain is applied after the
        // recursion, so z1 and z2 do not depend on it.
        z1 = (b.b1 * x[i] - b.a1 * out) + z2;
        z2 = b.b2 * x[i] - b.a2 * out;
        y[i] = out * b.gain;
    }
    return y;
}

std::vector<double> noise (size_t n, unsigned seed)
{
    std::vector<double> x (n);
    for (auto& v : x)
    {
        seed = seed * 1664525u + 1013904223u;
        // The upper 24 bits over 2^24 give 0 up to just below 1, so v runs from -0.5 to just below
        // 0.5. Unsigned wrap-around makes the sequence repeatable for a given seed.
        v = double (seed >> 8) / double (1u << 24) - 0.5;
    }
    return x;
}
} // namespace

TEST (BodyResonator, ConstructedEmptyWithNoCurrentBody)
{
    BodyResonator r;
    EXPECT_EQ (r.count, 0);
    EXPECT_EQ (r.currentBody, -1);
}

TEST (BodyResonator, BandCountsHelmholtzBandsAndNormalisation)
{
    struct Case
    {
        int body;
        int bands;
        double norm;
        double helmholtzHz; // 0: the first band is a generated one
    };
    const Case cases[] = {
        { 0, 0, 0, 0 },
        { 1, 14, 0.833238, 0 },
        { 2, 17, 0.690268, 105 },
        { 3, 19, 0.799671, 98 },
        { 4, 24, 0.861684, 0 },
        { 5, 24, 1.537043, 0 },
        { 6, 24, 1.362443, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (bodyTable[c.body].id);
        BodyResonator r;
        r.configureBody (c.body, 48000.0);
        EXPECT_EQ (r.currentBody, c.body);
        // Stops the test on a wrong count, since the count is used below as a divisor and as the
        // limit for reading bands.
        ASSERT_EQ (r.count, c.bands);
        if (c.bands == 0)
            continue;
        // The level factor falls as bands are added and rises with their sharpness. With q 10 and
        // 17 bands it is 0.9 * sqrt(10 / 17) = 0.690268.
        const double norm = 0.9 * std::sqrt (bodyTable[c.body].q / c.bands);
        EXPECT_NEAR (norm, c.norm, 5e-7);
        const auto first = recover (r.bands[0], 48000.0, norm);
        if (c.helmholtzHz > 0)
        {
            EXPECT_NEAR (first.frequency, c.helmholtzHz, 1e-6);
            EXPECT_NEAR (first.q, 5.0, 1e-9);
            EXPECT_NEAR (first.gain, 1.6, 1e-12);
        }
        // A Helmholtz band is skipped here because it is fixed, not drawn from the body's ranges:
        // its gain of 1.6 is above the limit of 1.2, and its Q of 5 is below 0.6 * 10 for body 2.
        for (int j = c.helmholtzHz > 0 ? 1 : 0; j < r.count; ++j)
        {
            const auto band = recover (r.bands[j], 48000.0, norm);
            EXPECT_GE (band.frequency, bodyTable[c.body].lowHz) << j;
            EXPECT_LT (band.frequency, bodyTable[c.body].highHz) << j;
            EXPECT_GE (band.q, 0.6 * bodyTable[c.body].q - 1e-9) << j;
            EXPECT_LE (band.q, 1.4 * bodyTable[c.body].q + 1e-9) << j;
            EXPECT_GE (band.gain, 0.5) << j;
            EXPECT_LE (band.gain, 1.2) << j;
        }
    }
}

TEST (BodyResonator, FirstBandsAreTheSameAtEverySampleRate)
{
    struct Case
    {
        int body;
        int index;
        Recovered want;
    };
    const Case cases[] = {
        { 1, 0, { 285.0087, 7.3391, 0.9679 } },
        { 1, 1, { 310.7468, 14.9016, 0.9786 } },
        { 1, 2, { 376.5452, 11.6550, 0.7686 } },
        { 2, 1, { 126.0658, 9.7273, 0.8317 } },
    };
    // The wanted values are in hertz and plain Q, so one table serves all three rates. A design
    // that let the rate influence its random draws would fail here.
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        for (const auto& c : cases)
        {
            BodyResonator r;
            r.configureBody (c.body, rate);
            const double norm = 0.9 * std::sqrt (bodyTable[c.body].q / r.count);
            const auto got = recover (r.bands[c.index], rate, norm);
            SCOPED_TRACE (testing::Message() << bodyTable[c.body].id << " band " << c.index << " at " << rate);
            EXPECT_NEAR (got.frequency, c.want.frequency, 5e-5);
            EXPECT_NEAR (got.q, c.want.q, 5e-5);
            EXPECT_NEAR (got.gain, c.want.gain, 5e-5);
        }
    }
}

TEST (BodyResonator, CoefficientsAreTheConstantPeakBandPass)
{
    BodyResonator r;
    r.configureBody (2, 48000.0); // band 0: the box's Helmholtz band, 105 Hz, Q 5
    // 2 pi * 105 / 48000 written with the Nyquist frequency; alpha below is sin(w) / (2 * Q) with
    // Q 5.
    const double w = pi * 105.0 / 24000.0;
    const double alpha = std::sin (w) / 10.0;
    const double a0 = 1.0 + alpha;
    const auto& b = r.bands[0];
    EXPECT_DOUBLE_EQ (b.b0, alpha / a0);
    EXPECT_EQ (b.b1, 0.0);
    EXPECT_DOUBLE_EQ (b.b2, -alpha / a0);
    EXPECT_DOUBLE_EQ (b.a1, -2.0 * std::cos (w) / a0);
    EXPECT_DOUBLE_EQ (b.a2, (1.0 - alpha) / a0);
    EXPECT_DOUBLE_EQ (b.gain, 1.6 * 0.9 * std::sqrt (10.0 / 17.0));
}

TEST (BodyResonator, BandsAtOrAboveNyquistStaySilentButKeepTheirGain)
{
    BodyResonator wide, narrow;
    wide.configureBody (5, 48000.0); // tank: bands up to 6 kHz
    // At 8 kHz Nyquist is 4 kHz, inside the tank's range, so one design holds both audible and
    // silent bands.
    narrow.configureBody (5, 8000.0);
    ASSERT_EQ (narrow.count, wide.count);
    const double norm = 0.9 * std::sqrt (70.0 / 24.0);
    int silentBands = 0;
    for (int j = 0; j < wide.count; ++j)
    {
        EXPECT_FALSE (silent (wide.bands[j])) << j;
        // The frequency comes from the wide design, because a silent band's coefficients no longer
        // tell it.
        const double f = recover (wide.bands[j], 48000.0, norm).frequency;
        EXPECT_EQ (silent (narrow.bands[j]), f >= 4000.0) << j << " at " << f << " Hz";
        EXPECT_DOUBLE_EQ (narrow.bands[j].gain, wide.bands[j].gain) << j;
        silentBands += silent (narrow.bands[j]) ? 1 : 0;
    }
    // Both kinds of band must occur, or the comparison above would have tested one side of the
    // limit only.
    EXPECT_GT (silentBands, 0);
    EXPECT_LT (silentBands, wide.count);
}

TEST (BodyResonator, OutOfRangeIndexDesignsNothingAndIsRemembered)
{
    for (int index : { 7, 100, -1 })
    {
        BodyResonator r;
        // A valid body goes in first, so the count of 0 below has to come from clearing the bank
        // and not from a fresh object.
        r.configureBody (3, 48000.0);
        r.configureBody (index, 48000.0);
        EXPECT_EQ (r.count, 0) << index;
        EXPECT_EQ (r.currentBody, index);
    }
}

// The bank steps several bands at a time; every count of bands, each a remainder of those groups,
// must give the same bits as the bands one by one added in index order.
TEST (BodyResonator, ProcessAddsTheSumOfTheBandsPerChannel)
{
    BodyResonator designed;
    designed.configureBody (6, 48000.0);
    ASSERT_GT (designed.count, 0);
    const auto inL = noise (600, 1), inR = noise (600, 2);

    for (int count = 0; count <= BodyResonator::maxBands; ++count)
    {
        SCOPED_TRACE (count);
        BodyResonator r;
        for (int j = 0; j < count; ++j)
        {
            // Designed bands are repeated to reach the larger counts. The gain step of one per
            // cent makes repeated bands differ, so using one in place of another changes the sum.
            r.bands[j] = designed.bands[j % designed.count];
            r.bands[j].gain *= 1.0 + 0.01 * j;
        }
        r.count = count;

        // The expected sum starts from the same offsets as the real outputs and adds bands in
        // index order, because another order could round differently.
        std::vector<double> wantL (600, 0.25), wantR (600, -0.5);
        for (int j = 0; j < count; ++j)
        {
            const auto yL = referenceBand (r.bands[j], inL), yR = referenceBand (r.bands[j], inR);
            for (size_t i = 0; i < 600; ++i)
            {
                wantL[i] += yL[i];
                wantR[i] += yR[i];
            }
        }

        // Added to what the outputs held, and split across calls: the state carries over.
        std::vector<double> outL (600, 0.25), outR (600, -0.5);
        // 250 + 1 + 349 = 600 samples. The single-sample call in the middle checks that the delays
        // are stored and reloaded even for the shortest block.
        r.process (inL.data(), inR.data(), outL.data(), outR.data(), 250);
        r.process (inL.data() + 250, inR.data() + 250, outL.data() + 250, outR.data() + 250, 1);
        r.process (inL.data() + 251, inR.data() + 251, outL.data() + 251, outR.data() + 251, 349);
        for (size_t i = 0; i < 600; ++i)
        {
            ASSERT_EQ (outL[i], wantL[i]) << i;
            ASSERT_EQ (outR[i], wantR[i]) << i;
        }
    }
}

TEST (BodyResonator, RedesignClearsTheState)
{
    BodyResonator r;
    r.configureBody (1, 48000.0);
    auto in = noise (256, 3);
    std::vector<double> outL (256), outR (256);
    r.process (in.data(), in.data(), outL.data(), outR.data(), 256);
    // Shows that the state was non-zero beforehand, otherwise the zeros below would prove nothing.
    ASSERT_NE (r.bands[0].z1L, 0.0);

    // The same body and rate again: an unchanged index must not skip the clearing.
    r.configureBody (1, 48000.0);
    for (int j = 0; j < r.count; ++j)
    {
        EXPECT_EQ (r.bands[j].z1L, 0.0);
        EXPECT_EQ (r.bands[j].z2L, 0.0);
        EXPECT_EQ (r.bands[j].z1R, 0.0);
        EXPECT_EQ (r.bands[j].z2R, 0.0);
    }
}

TEST (BodyResonator, EmptyBankAddsNothing)
{
    BodyResonator r;
    r.configureBody (0, 48000.0);
    auto in = noise (64, 4);
    std::vector<double> outL (64, 0.0), outR (64, 0.0);
    r.process (in.data(), in.data(), outL.data(), outR.data(), 64);
    for (size_t i = 0; i < 64; ++i)
        EXPECT_EQ (outL[i] + outR[i], 0.0);
}
