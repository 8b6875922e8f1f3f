// Spectra from mathematics: torus, Klein bottle, quasicrystal, number series, chaos billiard.

#include "Mulberry32.h"
#include "ShapeModels.h"

#include <cmath>
#include <map>

namespace quelto
{

namespace
{
    // Modes that share one rounded frequency. f is that of the first member found, and energy sums
    // the squared amplitudes.
    struct TorusGroup
    {
        int64_t key;
        double f;
        double energy;
        double count;
    };

    constexpr double twoPi = 6.283185307179586;
} // namespace

void genTorus (RawList& out, double A, double pos, double pick)
{
    std::vector<TorusGroup> groups;
    std::map<int64_t, size_t> groupIndex;
    for (int mi = -9; mi <= 9; ++mi)
        for (int ni = -9; ni <= 9; ++ni)
        {
            if (mi == 0 && ni == 0)
                continue;
            const double m = mi, n = ni;
            const double f = std::sqrt ((n / A) * (n / A) + m * m);
            // Frequencies that agree to 1e-4 are one degenerate family.
            const int64_t key = roundToInt64 (f * 10000);
            const double a = (0.4 * std::abs (std::cos (twoPi * (n * 0.21 + m * pick))) + 0.6)
                                 * std::abs (std::cos (twoPi * (n * (0.4 * pos + 0.3) + (pos * m) * 0.7)))
                             + 0.3;
            auto found = groupIndex.find (key);
            if (found == groupIndex.end())
            {
                groups.push_back ({ key, f, 0, 0 });
                found = groupIndex.emplace (key, groups.size() - 1).first;
            }
            // Taken only now, since the push_back above may move the groups.
            auto& g = groups[found->second];
            g.energy = g.energy + a * a;
            // At A 1 the four points with one index at 1 or -1 and the other at 0 share frequency
            // 1, so their count reaches 4.
            g.count = g.count + 1;
        }

    for (const auto& g : groups)
        out.push_back ({ g.f, std::sqrt (g.energy), g.count });
    // For A above 1 the lowest frequency is 1 / A, from m 0 and n 1 or -1: at A 2 this 0.5 becomes
    // 1, and m 1 with n 0 becomes 2.
    normaliseToLowest (out);
}

void genKlein (RawList& out, double A, double pos, double pick)
{
    const double twoA = A + A;
    for (int mi = 0; mi <= 10; ++mi)
        for (int ni = 0; ni <= 16; ++ni)
        {
            // With mi 0 only even ni from 2 up remain. The pair 0, 0 has frequency 0, by which
            // normaliseToLowest would divide.
            if (mi == 0 && (ni == 0 || ni % 2 == 1))
                continue;
            const double m = mi, n = ni;
            const double ratio = std::sqrt (m * m + (n / twoA) * (n / twoA));
            const double amp = (0.4 * std::abs (std::sin (((m + 1) * pi) * (pick + 0.2))) + 0.6)
                                   * std::abs (std::cos ((0.5 * n * pos + (pos + 0.1) * m) * pi))
                               + 0.3;
            out.push_back ({ ratio, amp, (mi > 0 && ni > 0) ? 2.0 : 1.0 });
        }
    normaliseToLowest (out);
}

void genQuasi (RawList& out, double A, double pos, double pick)
{
    for (int mi = 0; mi <= 12; ++mi)
        for (int ni = 0; ni <= 8; ++ni)
        {
            // The pair 0, 0 would divide by zero in the amplitude and again in normaliseToLowest.
            if (mi == 0 && ni == 0)
                continue;
            const double m = mi, n = ni;
            const double amp = (0.6 * std::abs (std::cos ((2 * pick + 2) * n + m * (3 * pos + 1))) + 0.4)
                               / std::sqrt (double (mi + ni));
            // Different pairs can coincide: at A 1.5 both m 3, n 0 and m 0, n 2 give 3, and
            // mergeEqualRatios joins them.
            out.push_back ({ m + n * A, amp, 1 });
        }
    normaliseToLowest (out);
}

void genPrimes (RawList& out, double A, double pos, double pick)
{
    std::vector<int> primes;
    for (int k = 2; primes.size() < 48; ++k)
    {
        bool prime = true;
        for (int p : primes)
        {
            // primes is ascending and holds every prime below k, so a k with no divisor up to its
            // root is prime. The 48 primes run to 223.
            if (p * p > k)
                break;
            if (k % p == 0)
            {
                prime = false;
                break;
            }
        }
        if (prime)
            primes.push_back (k);
    }

    for (int pi_ : primes)
    {
        const double p = pi_;
        const double amp = (0.7 * std::abs (sn (p, pt (pos))) + 0.3) * (0.5 * std::abs (sn (p, pt (pick))) + 0.5);
        // Halved so that prime 2 sits at 1 whatever A is; 3 gives 1.5 at A 1.
        out.push_back ({ std::pow (0.5 * p, A), amp, 1 });
    }
}

void genCantor (RawList& out, double A, double pos, double pick)
{
    const double Q = 0.3 * pos + 1;
    const double g = 0.1 * pick + 0.78;
    for (int k = 0; k < 64; ++k)
    {
        double ratio = 1;
        int bits = 0;
        for (int j = 0; j <= 5; ++j)
            if ((k >> j) & 1)
            {
                // Bit 5 adds the full step 6 * Q, and each lower bit adds A times the step of the
                // bit above. At A 0.5 and pos 0, k 33 gives 1 + 0.1875 + 6 = 7.1875.
                ratio = ratio + 6 * std::pow (A, 5 - j) * Q;
                ++bits;
            }
        const double amp = (0.4 * std::abs (std::sin (0.9 * k + 4 * pos)) + 0.6) * std::pow (g, bits);
        out.push_back ({ ratio, amp, 1 });
    }
}

void genRecip (RawList& out, double A, double pos, double pick)
{
    const int32_t N = roundToInt32 (A);
    // Also catches a NaN control, which roundToInt32 turns into the lowest value. The size_t cast
    // below needs a positive N.
    if (N <= 0)
        return;
    // Far outside the control's range the list cannot be held: fail at once rather than after filling memory.
    out.reserve ((size_t) N);
    const double Nd = N;
    for (int32_t i = N; i >= 1; --i)
    {
        const double n = i;
        const double amp = (0.5 * std::abs (std::cos (n * (3 * pos + 0.4) + pick)) + 0.5) * std::pow (n / Nd, 0.4);
        out.push_back ({ Nd / n, amp, 1 });
    }
}

void genChaos (RawList& out, double A, double pos, double pick)
{
    // A 7 gives seed 55450. Equal rounded A repeats the same levels, while pos and pick change
    // only the amplitudes.
    Mulberry32 rng (wrapToUint32 (std::floor (A + 0.5) * 7919 + 17));
    double E = 1;
    for (int step = 0; step < 60; ++step)
    {
        const double R1 = rng.next(), R2 = rng.next(), R3 = rng.next(), R4 = rng.next();
        // Box-Muller: two uniform draws make one normal value. next() can return 0, and the 1e-12
        // keeps the logarithm finite.
        const double g1 = std::sqrt (-2 * std::log (R1 + 1e-12)) * std::cos (twoPi * R2);
        const double g2 = std::sqrt (-2 * std::log (R3 + 1e-12)) * std::cos (twoPi * R4);
        const double amp = std::abs (g1 * (1 - 0.5 * pos) + 0.5 * pos * g2)
                           * (0.4 * std::abs (g2 * pick + g1 * (1 - pick)) + 0.6);
        out.push_back ({ std::sqrt (E), amp, 1 });

        // A level spacing from the Wigner surmise; the 0.999999 keeps the logarithm finite.
        const double R5 = rng.next();
        const double s = std::sqrt (std::log (1 - 0.999999 * R5) * -1.2732395447351628);
        // s averages about 1, so E gains about 1.1 a step and the last ratio lies near sqrt (66),
        // about 8.
        E = E + 1.1 * s;
    }
}

} // namespace quelto
