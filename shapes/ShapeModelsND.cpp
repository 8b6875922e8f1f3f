// Drums in several dimensions: the n-cube lattice and the n-ball.

#include "ShapeModels.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>

namespace quelto
{

namespace
{
    // S is the sum of the squared indices, a whole number, so modes of equal frequency group
    // exactly and need no tolerance.
    struct LatticeGroup
    {
        int32_t S;
        double energy;
        double count;
    };

    // One 0..1 control gives every dimension its own point between 0.03 and 0.5 of the edge.
    std::vector<double> coords (double v, int D, double salt)
    {
        std::vector<double> c ((size_t) D);
        for (int i = 0; i < D; ++i)
        {
            const double d = i;
            // fmod keeps the fraction, so the point jumps from near 0.5 back to 0.03 when v passes
            // a wrap. The salt keeps pos and pick apart when both controls are equal.
            c[(size_t) i] = 0.03 + 0.47 * std::fmod ((0.21 * d + 0.55) * v + 0.137 * d + salt, 1);
        }
        return c;
    }
} // namespace

void genNCube (RawList& out, double A, double pos, double pick)
{
    const int D = std::clamp (roundToInt32 (A), 1, 8);
    const std::vector<double> cs = coords (pos, D, 0.11);
    const std::vector<double> cp = coords (pick, D, 0.53);
    // All indices at 1 give S = D, the lowest sum. The range above it narrows as D grows, because
    // the number of lattice points rises steeply with the dimension.
    const int Smax = D + (D <= 2 ? 160 : D <= 4 ? 70 : 46);

    std::vector<int32_t> v ((size_t) D, 1);
    std::vector<LatticeGroup> groups;
    std::map<int32_t, size_t> groupIndex;

    std::function<void (int, int)> enumerateLattice;
    enumerateLattice = [&] (int d, int S) {
        if (d < D)
        {
            // D - d - 1 reserves the least square, 1, for each dimension still to come, so every
            // branch reaches a full point. With D 4 the first index stops at 8, since 64 + 3 <=
            // 74.
            for (int k = 1; S + k * k + (D - d - 1) <= Smax; ++k)
            {
                v[(size_t) d] = k;
                enumerateLattice (d + 1, S + k * k);
            }
            return;
        }
        double a = 1, b = 1;
        for (size_t i = 0; i < (size_t) D; ++i)
        {
            const double vi = v[i];
            a = a * std::sin (vi * pi * cs[i]);
            b = b * std::sin (vi * pi * cp[i]);
        }
        auto found = groupIndex.find (S);
        if (found == groupIndex.end())
        {
            groups.push_back ({ S, 0, 0 });
            found = groupIndex.emplace (S, groups.size() - 1).first;
        }
        auto& g = groups[found->second];
        g.energy = g.energy + a * a * (b * b + 0.3);
        g.count = g.count + 1;
    };
    enumerateLattice (0, 0);

    // In two dimensions (1, 2) and (2, 1) share S 5 and become one entry at sqrt (2.5) = 1.58 with
    // count 2.
    for (const auto& g : groups)
        out.push_back ({ std::sqrt (double (g.S) / double (D)), std::sqrt (g.energy), g.count });
}

void genNBall (ShapeLib& lib, RawList& out, double A, double pos, double pick)
{
    const double rs = 0.84 * pos + 0.08;
    const double rp = 0.7 * pick + 0.15;
    double base = 0;

    for (int li = 0; li <= 16; ++li)
    {
        const double l = li;
        // A is the dimension and may be fractional: 2 gives whole orders, 3 gives half-integer
        // ones.
        const double nu = (0.5 * A + l) - 1;
        if (nu < -0.5)
            continue;
        const std::vector<double>& z = lib.besselZeros (nu, 28);

        double M = 1;
        if (li == 0)
        {
            // With no zero to divide by, every ratio ends as NaN, and keepUsable drops them all.
            base = z.empty() ? std::numeric_limits<double>::quiet_NaN() : z[0];
        }
        else
        {
            const double x = (l + A) - 2;
            // M counts the independent harmonics of degree l in A dimensions: A 3 and l 2 give 5.
            // Working in logarithms avoids overflowing gamma values, whose arguments must be
            // positive here; otherwise M stays 1.
            if (A - 1 > 0 && x > 0)
                M = ((2 * l + A) - 2) * std::exp (logGamma (x) - logGamma (l + 1) - logGamma (A - 1));
            if (! std::isfinite (M) || M < 1)
                M = 1;
        }
        const double mult = std::floor (std::min (M, 99.0) + 0.5);
        const double w = std::sqrt (std::min (M, 9.0));

        const size_t kEnd = std::min (z.size(), size_t (7));
        for (size_t k = 0; k < kEnd; ++k)
        {
            const double xs = z[k] * rs;
            const double xp = z[k] * rp;
            const double sc = std::pow (xs, 1 - 0.5 * A);
            const double pc = std::pow (xp, 1 - 0.5 * A);
            const double amp = std::abs (sc * besselJ (nu, xs)) * (std::abs (pc * besselJ (nu, xp)) + 0.4) * w;
            out.push_back ({ z[k], amp, mult });
        }
    }

    for (auto& e : out)
        e.ratio = e.ratio / base;
}

} // namespace quelto
