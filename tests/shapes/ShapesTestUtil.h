/*
 * Builds short parameter sets for the template tests and reduces raw lists and finished templates
 * to values they can compare, such as bare ratios or summed squared amplitude.
 */
#pragma once

#include "shapes/ShapeLib.h"

#include <algorithm>
#include <vector>

namespace quelto::test
{

inline TemplateParams params (int shape, double A, double stretch = 1, double warp = 0, double bright = 0,
                              double pos = 0.3, double pick = 0.2)
{
    return { shape, A, stretch, warp, bright, pos, pick };
}

inline std::vector<double> ratiosOf (const std::vector<RawMode>& list)
{
    std::vector<double> r;
    for (const auto& e : list)
        r.push_back (e.ratio);
    return r;
}

inline std::vector<double> sortedRatios (const std::vector<RawMode>& list)
{
    auto r = ratiosOf (list);
    std::sort (r.begin(), r.end());
    return r;
}

inline double energy (const ModeTemplate& t)
{
    double e = 0;
    for (int i = 0; i < t.count; ++i)
        e += t.amp[i] * t.amp[i];
    return e;
}

// Compares every slot up to MAX_MODES, so leftovers past count matter too. Since == does the work,
// 0.0 equals -0.0 and a NaN matches nothing.
inline bool bitIdentical (const ModeTemplate& x, const ModeTemplate& y)
{
    return x.count == y.count && std::equal (x.ratio, x.ratio + MAX_MODES, y.ratio)
           && std::equal (x.amp, x.amp + MAX_MODES, y.amp);
}

} // namespace quelto::test
