#pragma once

#include "ShapeTypes.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace quelto
{

// Helpers the shape models share.
inline double pt (double v) { return 0.015 + 0.485 * v; }
double sn (double k, double x);
inline double lerp (double a, double b, double t) { return a + (b - a) * t; }

double logGamma (double x);
double besselJ (double nu, double x);

// The post-processing of the template builder, applied to a raw list as a shape model returns it.
ModeTemplate buildFromRaw (std::vector<RawMode> list, const TemplateParams& p);

// Turns a shape and its parameters into a mode template. Holds only the Bessel-zero cache,
// so one instance must stay on one thread.
class ShapeLib
{
public:
    ModeTemplate buildTemplate (const TemplateParams& p);
    std::vector<RawMode> gen (int32_t shape, double A, double pos, double pick);
    const std::vector<double>& besselZeros (double nu, double xmax);

    size_t cachedZeroLists() const { return zeroCache.size(); }

    // Rounded order first, then the bound; a NaN bound sorts last so the map's ordering stays strict.
    struct ZeroKeyLess
    {
        bool operator() (const std::pair<int64_t, double>& x, const std::pair<int64_t, double>& y) const;
    };

private:
    std::map<std::pair<int64_t, double>, std::vector<double>, ZeroKeyLess> zeroCache;
};

} // namespace quelto
