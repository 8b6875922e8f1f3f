#include "processor/dsp/BodyResonator.h"

#include "processor/dsp/BodyTable.h"
#include "shapes/Mulberry32.h"
#include "shapes/ShapeTypes.h"

#include <cmath>
#include <utility>

namespace quelto
{

namespace
{
struct BandEntry
{
    double frequency, q, gain;
};
} // namespace

void BodyResonator::configureBody (int bodyIndex, double sampleRate) noexcept
{
    currentBody = bodyIndex;
    count = 0;
    if (bodyIndex < 1 || bodyIndex >= numBodies)
        return;

    const BodyInfo& row = bodyTable[bodyIndex];
    BandEntry entries[maxBands];
    int n = 0;
    if (row.helmholtzHz > 0.0)
        entries[n++] = { row.helmholtzHz, 5.0, 1.6 };

    Mulberry32 rng (uint32_t (row.seed) * 101u + 7u);
    for (int k = 0; k < row.count && n < maxBands; ++k)
    {
        const double u1 = rng.next();
        const double u2 = rng.next();
        const double u3 = rng.next();
        entries[n++] = { row.lowHz * std::pow (row.highHz / row.lowHz, (k + 0.2 + 0.6 * u1) / row.count),
                         row.q * (0.6 + 0.8 * u2),
                         0.5 + 0.7 * u3 };
    }

    const double norm = 0.9 * std::sqrt (row.q / n);
    for (int j = 0; j < n; ++j)
    {
        BodyBand& band = bands[j];
        band = {};
        const double x = entries[j].frequency / (sampleRate * 0.5);
        // At or above Nyquist the cookbook design folds over: such a band stays silent.
        if (x > 0.0 && x < 1.0)
        {
            const double w = pi * x;
            const double alpha = std::sin (w) / (2.0 * entries[j].q);
            const double a0 = 1.0 + alpha;
            band.b0 = alpha / a0;
            band.b1 = 0.0;
            band.b2 = -alpha / a0;
            band.a1 = -2.0 * std::cos (w) / a0;
            band.a2 = (1.0 - alpha) / a0;
        }
        band.gain = entries[j].gain * norm;
    }
    count = n;
}

namespace
{
// G bands stepped together: each band's recursion is a chain of four dependent operations per
// sample, so one band at a time waits on it; G side by side keep the units busy. Each output still
// adds the bands in index order, so the sums are the same bits as band by band.
template <int G>
inline void processBands (BodyBand* bands, const double* inL, const double* inR, double* outL, double* outR,
                          int numSamples) noexcept
{
    double b0[G], b1[G], b2[G], a1[G], a2[G], g[G], z1L[G], z2L[G], z1R[G], z2R[G];
    for (int k = 0; k < G; ++k)
    {
        const BodyBand& band = bands[k];
        b0[k] = band.b0, b1[k] = band.b1, b2[k] = band.b2, a1[k] = band.a1, a2[k] = band.a2, g[k] = band.gain;
        z1L[k] = band.z1L, z2L[k] = band.z2L, z1R[k] = band.z1R, z2R[k] = band.z2R;
    }
    for (int i = 0; i < numSamples; ++i)
    {
        const double xL = inL[i], xR = inR[i];
        double sumL = outL[i], sumR = outR[i];
        // Unrolled at compile time, so that the bands' values stay in registers in every build.
        [&]<int... K> (std::integer_sequence<int, K...>) {
            (
                [&] {
                    const double yL = b0[K] * xL + z1L[K];
                    z1L[K] = (b1[K] * xL - a1[K] * yL) + z2L[K];
                    z2L[K] = b2[K] * xL - a2[K] * yL;
                    sumL += yL * g[K];

                    const double yR = b0[K] * xR + z1R[K];
                    z1R[K] = (b1[K] * xR - a1[K] * yR) + z2R[K];
                    z2R[K] = b2[K] * xR - a2[K] * yR;
                    sumR += yR * g[K];
                }(),
                ...);
        }(std::make_integer_sequence<int, G> {});
        outL[i] = sumL;
        outR[i] = sumR;
    }
    for (int k = 0; k < G; ++k)
    {
        BodyBand& band = bands[k];
        band.z1L = z1L[k], band.z2L = z2L[k], band.z1R = z1R[k], band.z2R = z2R[k];
    }
}
} // namespace

void BodyResonator::process (const double* inL, const double* inR, double* outL, double* outR, int numSamples) noexcept
{
    constexpr int group = 4;
    int j = 0;
    for (; j + group <= count; j += group)
        processBands<group> (bands + j, inL, inR, outL, outR, numSamples);
    switch (count - j)
    {
        case 3: processBands<3> (bands + j, inL, inR, outL, outR, numSamples); break;
        case 2: processBands<2> (bands + j, inL, inR, outL, outR, numSamples); break;
        case 1: processBands<1> (bands + j, inL, inR, outL, outR, numSamples); break;
        default: break;
    }
}

} // namespace quelto
