#include "ShapeLib.h"

#include <cmath>

namespace quelto
{

double sn (double k, double x) { return std::sin (k * pi * x); }

} // namespace quelto
