// Strings, bars, tine, chime and air column.

#include "ShapeModels.h"

#include <cmath>

namespace quelto
{

// n counts from 1; below that the table index is out of range. Mode 6 is the first from the
// formula, 13 pi / 2 = 20.42.
double freeBeta (int n) { return n <= 5 ? FREE_B[n - 1] : (2.0 * n + 1) * pi * 0.5; }

double cantBeta (int n) { return n <= 5 ? CANT_B[n - 1] : (2.0 * n - 1) * pi * 0.5; }

double freePhi (int n, double x)
{
    const double b = freeBeta (n);
    const double s = (n % 2 == 1) ? 1.0 : -1.0;
    // The exponentials shape the two ends, and for x in 0..1 neither exceeds 1, so high modes
    // cannot overflow as cosh and sinh would. s sets the sign at the far end: odd modes are
    // symmetric about the middle, even ones antisymmetric.
    return 0.5 * (std::cos (b * x) - std::sin (b * x) + std::exp (-b * x) + s * std::exp (-b * (1 - x)));
}

namespace
{
    // The first bending mode of each bar divides out, so it sits at exactly 1.
    double freeBarRatio (int n)
    {
        const double q = freeBeta (n) / 4.7300408;
        return q * q;
    }

    double barAmp (int n, double pos, double pick)
    {
        // The 0.4 keeps a mode sounding when the pick point sits on one of its nodes.
        return freePhi (n, pt (pos)) * (freePhi (n, 0.3 * pt (pick)) + 0.4);
    }
} // namespace

void genString (RawList& out, double A, double pos, double pick)
{
    for (int i = 1; i <= 64; ++i)
    {
        const double n = i;
        out.push_back ({ n * std::sqrt (1 + A * n * n), sn (n, pt (pos)) * sn (n, 0.5 * pt (pick) + 0.01), 3 });
    }
}

void genFreeBar (RawList& out, double A, double pos, double pick)
{
    for (int n = 1; n <= 26; ++n)
        out.push_back ({ freeBarRatio (n), barAmp (n, pos, pick), 1 });

    if (A > 0)
        for (int i = 1; i <= 12; ++i)
        {
            const double n = i;
            out.push_back ({ 3.13 * n, 0.6 * A * sn (n, pt (pos) + 0.13) / std::sqrt (n), 1 });
        }
}

void genTunedBar (RawList& out, double A, double pos, double pick)
{
    const double r3 = A * (0.5 * A + 0.5);
    for (int n = 1; n <= 26; ++n)
    {
        const double q = freeBarRatio (n);
        // A is the second ratio itself and also sets the third: A 4 gives 10. Since 5.404 is the
        // free bar's third ratio, the higher modes move with the third, the fourth to 16.53.
        const double ratio = n == 1 ? q : n == 2 ? A : n == 3 ? r3 : q * r3 / 5.404;
        out.push_back ({ ratio, barAmp (n, pos, pick), 1 });
    }
}

void genTine (RawList& out, double A, double pos, double pick)
{
    const double x1 = 0.05 + 0.95 * pos;
    const double x2 = 0.05 + 0.95 * pick;
    for (int i = 1; i <= 24; ++i)
    {
        const double n = i;
        const double q = cantBeta (i) / 1.8751041;
        const double r = q * q;
        double w = std::floor (r + 0.5);
        if (w < 1)
            w = 1;
        // A slides each ratio towards the nearest whole number: the second mode's 6.27 becomes
        // 6.21 at A 0.2.
        out.push_back ({ lerp (r, w, A), std::sin ((n - 0.5) * pi * x1) * std::sin ((n - 0.5) * pi * x2), 1 });
    }
}

void genChime (RawList& out, double A, double pos, double pick)
{
    const double xs = 0.02 + 0.2 * pos;
    const double xp = 0.4 * pt (pick);
    for (int n = 1; n <= 26; ++n)
    {
        // A 0 silences the three lowest modes, and pruneQuiet then drops them.
        const double low = n <= 3 ? 0.8 * A : 1.0;
        const double amp = low * (std::abs (freePhi (n, xs)) + 0.3) * (0.4 * freePhi (n, xp) + 0.6);
        // Not scaled to the first mode, which sits at 0.22; the fourth lands at about 2.
        out.push_back ({ freeBarRatio (n) / 4.47, amp, 2 });
    }
}

void genTube (RawList& out, double A, double pos, double pick)
{
    for (int i = 1; i <= 48; ++i)
    {
        const double n = i;
        const double open = sn (n, pt (pos));
        const double closed = std::sin ((n - 0.5) * pi * (0.5 * pos + 0.02));
        // The ratios run 1, 2, 3 at A 0 and 1, 3, 5 at A 1.
        out.push_back ({ n + (n - 1) * A, lerp (open, closed, A) * (0.5 + 0.5 * std::abs (sn (n, pt (pick)))), 1 });
    }
}

} // namespace quelto
