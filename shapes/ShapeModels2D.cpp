// Membrane, plates, bell and bowl.

#include "ShapeModels.h"

#include <algorithm>
#include <cmath>

namespace quelto
{

void genMembrane (ShapeLib& lib, RawList& out, double A, double pos, double pick)
{
    const double j01 = lib.besselZeros (0, 30).front();
    const double j11 = lib.besselZeros (1, 30).front();
    const double norm = lerp (j01, j11, A);
    const double rs = 0.05 + 0.9 * pos;
    const double rp = 0.1 + 0.8 * pick;

    for (int mi = 0; mi <= 14; ++mi)
    {
        const double m = mi;
        const std::vector<double>& z = lib.besselZeros (m, 28);
        const size_t kEnd = std::min (z.size(), size_t (6));
        for (size_t k = 0; k < kEnd; ++k)
        {
            double f = z[k];
            if (k == 0 && mi >= 1)
                f = lerp (z[0], j11 * (m + 1) / 2, A);
            // Uses the zero itself and not the moved f, so retuning leaves the mode's shape alone.
            double amp = besselJ (m, z[k] * rs) * (0.5 * besselJ (m, z[k] * rp) * std::cos (0.7 * m) + 0.5);
            if (mi == 0)
                amp = amp * (1 - 0.75 * A);
            out.push_back ({ f / norm, amp, mi == 0 ? 1.0 : 2.0 });
        }
    }
}

void genCircPlate (RawList& out, double A, double pos, double pick)
{
    const double rs = 0.03 + 0.95 * pos;
    const double rp = 0.1 + 0.8 * pick;
    for (int ni = 0; ni <= 5; ++ni)
        for (int mi = 0; mi <= 16; ++mi)
        {
            // These two would give f 0 and 0.25. Without them the lowest mode is m 2 with n 0,
            // where f is exactly 1 and so stays 1 for any A.
            if (ni == 0 && mi < 2)
                continue;
            const double n = ni, m = mi;
            const double f = (m * m + 7.76 * n * n + 7.72 * m * n - 0.84 * n) * 0.25;
            const double k = 2.29 * std::sqrt (f);
            // No amplitude here is negative, so scatterSigns later chooses the signs.
            const double amp = (std::abs (besselJ (m, k * rs)) + 0.25) * (0.5 * std::abs (besselJ (m, k * rp)) + 0.5);
            out.push_back ({ std::pow (f, A), amp, mi == 0 ? 1.0 : 2.0 });
        }
}

void genRectPlate (RawList& out, double A, double pos, double pick)
{
    // Puts a = b = 1 at ratio 1; A must not be 0. At A 1 the pairs (1, 2) and (2, 1) both give
    // 2.5, and mergeEqualRatios joins them.
    const double f11 = 1 + 1 / (A * A);
    const double x1 = 0.05 + 0.45 * pos;
    const double y1 = 0.12 + 0.33 * pos;
    const double x2 = 0.2 + 0.3 * pick;
    const double y2 = 0.07 + 0.4 * pick;
    for (int ai = 1; ai <= 12; ++ai)
        for (int bi = 1; bi <= 12; ++bi)
        {
            const double a = ai, b = bi;
            const double ratio = (a * a + (b / A) * (b / A)) / f11;
            const double amp = sn (a, x1) * sn (b, y1) * (0.4 + 0.6 * sn (a, x2) * sn (b, y2));
            out.push_back ({ ratio, amp, 1 });
        }
}

namespace
{
    // Paired by index with BELL_RATIOS, so the two must keep the same order and length.
    constexpr double BELL_WEIGHTS[18] = { 0.55, 0.65, 0.8,  0.45, 1.0,  0.55, 0.5, 0.35, 0.4,
                                          0.33, 0.27, 0.22, 0.18, 0.15, 0.12, 0.1, 0.08, 0.06 };
} // namespace

void genBell (RawList& out, double A, double pos, double pick)
{
    const double BELL_RATIOS[18] = { 0.5,   1.0,   A,     1.506, 2.0, 2.514, 2.662, 3.011, 4.166,
                                     5.433, 6.796, 8.215, 9.78,  11.49, 13.3, 15.25, 17.4, 19.6 };
    // Runs from -0.45 to 0.45 and is 0 at the middle of pos. Ratio 1 keeps its weight under any
    // tilt, and 0.5 moves against the ratios above 1.
    const double tilt = (pos - 0.5) * 0.9;
    for (int i = 0; i < 18; ++i)
    {
        const double ratio = BELL_RATIOS[i];
        const double amp = BELL_WEIGHTS[i] * std::pow (ratio, tilt) * (0.7 + 0.3 * std::cos (1.7 * i + 5 * pick));
        out.push_back ({ ratio, amp, 2 });
    }
}

void genBowl (RawList& out, double A, double pos, double pick)
{
    const double A4 = std::pow (A, 4);
    // The A4 term shrinks as n grows, so it lowers the low modes most and spreads the ratios.
    const auto g = [A4] (double n) { return (n * (n * n - 1) / std::sqrt (n * n + 1)) / std::sqrt (1 + 3 * A4 / n); };
    // This is g (2) written out, 6 / sqrt (5) over the load term, so that n 2 lands at 1. At A 0,
    // n 3 gives 2.83.
    const double g2 = 2.6832815729997477 / std::sqrt (1 + 1.5 * A4);
    const double h = 0.35 + 0.65 * pos;
    const double w = 1 + 3 * pick;
    for (int i = 2; i <= 30; ++i)
    {
        const double n = i;
        out.push_back ({ g (n) / g2, std::pow (h, (n - 2) * 0.5) * (0.7 + 0.3 * std::cos (n * w)), 2 });
    }
}

} // namespace quelto
