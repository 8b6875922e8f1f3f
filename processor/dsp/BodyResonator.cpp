#include "processor/dsp/BodyResonator.h"

#include "processor/dsp/BodyTable.h"
#include "shapes/Mulberry32.h"
#include "shapes/ShapeTypes.h"

#include <cmath>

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

void BodyResonator::process (const double* inL, const double* inR, double* outL, double* outR, int numSamples) noexcept
{
    for (int j = 0; j < count; ++j)
    {
        BodyBand& band = bands[j];
        const double b0 = band.b0, b1 = band.b1, b2 = band.b2, a1 = band.a1, a2 = band.a2, g = band.gain;
        double z1L = band.z1L, z2L = band.z2L, z1R = band.z1R, z2R = band.z2R;
        for (int i = 0; i < numSamples; ++i)
        {
            const double xL = inL[i];
            const double yL = b0 * xL + z1L;
            z1L = (b1 * xL - a1 * yL) + z2L;
            z2L = b2 * xL - a2 * yL;
            outL[i] += yL * g;

            const double xR = inR[i];
            const double yR = b0 * xR + z1R;
            z1R = (b1 * xR - a1 * yR) + z2R;
            z2R = b2 * xR - a2 * yR;
            outR[i] += yR * g;
        }
        band.z1L = z1L;
        band.z2L = z2L;
        band.z1R = z1R;
        band.z2R = z2R;
    }
}

} // namespace quelto
