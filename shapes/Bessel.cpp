/*
 * Finds the positive zeros of the Bessel function of the first kind by scanning for sign changes
 * and bisecting each one. The function is summed as a power series whose first term comes from the
 * log of the gamma function, so large powers and factorials cancel before exponentiation. Finished
 * lists are cached by order and upper limit.
 */
#include "ShapeLib.h"

#include "ShapeModels.h"

#include <cmath>

namespace quelto
{

double logGamma (double x)
{
    // Reflection moves the argument above 0.5, where the sum below applies, so the recursion is
    // one call deep.
    if (x < 0.5)
        return std::log (pi / std::abs (std::sin (x * pi))) - logGamma (1 - x);

    static constexpr double c[8] = { 676.5203681218851,     -1259.1392167224028,    771.3234287776531,
                                     -176.6150291621406,    12.507343278686905,     -0.13857109526572012,
                                     9.984369578019572e-06, 1.5056327351493116e-07 };
    const double y = x - 1;
    double a = 0.9999999999998099;
    for (int i = 0; i < 8; ++i)
        a += c[i] / (y + double (i + 1));
    const double t = y + 7.5;
    return (std::log (t) * (y + 0.5) + 0.9189385332046727 - t) + std::log (a);
}

namespace
{
    // Shared by the plain series and the one folded for x = 0.02, so both stop alike.
    bool seriesDone (int k, double x, double sum, double term)
    {
        // Terms can grow at first, hence no convergence test until k exceeds x; the cap also ends
        // a sum that turned NaN.
        return k > 158 || (k > x && std::abs (sum) * 1e-16 > std::abs (term));
    }

    double besselJNearZero (double nu)
    {
        // The constant is log(0.01), half of x = 0.02; likewise -0.0001 below is -x * x / 4.
        double term = std::exp (-4.605170185988091 * nu - logGamma (nu + 1));
        double sum = term;
        for (int k = 1;; ++k)
        {
            term = -0.0001 / ((nu + k) * k) * term;
            sum = sum + term;
            if (seriesDone (k, 0.02, sum, term))
                return sum;
        }
    }
} // namespace

double besselJ (double nu, double x)
{
    if (x <= 0)
        return nu == 0 ? 1.0 : 0.0;

    double term = std::exp (std::log (x * 0.5) * nu - logGamma (nu + 1));
    double sum = term;
    for (int k = 1;; ++k)
    {
        term = (x * x * -0.25) / ((nu + k) * k) * term;
        sum = sum + term;
        if (seriesDone (k, x, sum, term))
            return sum;
    }
}

bool ShapeLib::ZeroKeyLess::operator() (const std::pair<int64_t, double>& x,
                                        const std::pair<int64_t, double>& y) const
{
    if (x.first != y.first)
        return x.first < y.first;
    // NaN sorts after every number and equal to itself, keeping the ordering strict.
    if (std::isnan (x.second))
        return false;
    return std::isnan (y.second) || x.second < y.second;
}

const std::vector<double>& ShapeLib::besselZeros (double nu, double xmax)
{
    // Orders are keyed in steps of 0.0001: 0.5 and 0.50001 both give 5000 and share a list.
    const std::pair<int64_t, double> key { roundToInt64 (nu * 10000), xmax };
    if (auto found = zeroCache.find (key); found != zeroCache.end())
        return found->second;

    std::vector<double> zeros;
    double y0 = besselJNearZero (nu);
    for (double h = 0.06; h < xmax; h = h + 0.04)
    {
        const double y = besselJ (nu, h);
        // For nu = 0 the sign flips between 2.38 and 2.42, bracketing the zero near 2.4048.
        if ((y0 < 0) != (y < 0))
        {
            double a = h - 0.04, b = h, ya = y0;
            // Forty halvings shrink the 0.04 bracket to about 4e-14.
            for (int i = 0; i < 40; ++i)
            {
                const double mid = (a + b) * 0.5;
                const double ym = besselJ (nu, mid);
                if ((ym < 0) == (ya < 0))
                {
                    a = mid;
                    ya = ym;
                }
                else
                {
                    b = mid;
                }
            }
            zeros.push_back ((a + b) * 0.5);
        }
        y0 = y;
    }
    // Built aside first, so a failed insertion leaves the cache as it was.
    return zeroCache.emplace (key, std::move (zeros)).first->second;
}

} // namespace quelto
