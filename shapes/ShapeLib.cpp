/*
 * Builds a playable set of partials from a shape number and its controls. gen lets one model write
 * a raw list of ratios, amplitudes and multiplicities, and buildFromRaw filters, stretches, sorts,
 * merges, splits and scales it into a ModeTemplate. The order of the passes matters: merging
 * compares neighbours only, so it needs the sorted list, and splitting counts on a list already
 * cut to MAX_BASE. The random draws start from fixed seeds, so equal input gives an equal
 * template.
 */
#include "ShapeLib.h"

#include "Mulberry32.h"
#include "ShapeModels.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quelto
{

double sn (double k, double x) { return std::sin (k * pi * x); }

void stableSortByRatio (RawList& list)
{
    std::stable_sort (list.begin(), list.end(), [] (const RawMode& x, const RawMode& y) {
        // Two NaN ratios count as equal. A bare < would make NaN equal to every number while the
        // numbers still differ, which std::stable_sort does not allow.
        if (std::isnan (x.ratio))
            return false;
        return std::isnan (y.ratio) || x.ratio < y.ratio;
    });
}

void normaliseToLowest (RawList& list)
{
    if (list.empty())
        return;
    stableSortByRatio (list);
    const double lowest = list.front().ratio;
    for (auto& e : list)
        e.ratio = e.ratio / lowest;
}

int32_t roundToInt32 (double x)
{
    const double r = std::floor (x + 0.5);
    // Negated so that NaN, for which >= is false, lands here too.
    if (! (r >= double (std::numeric_limits<int32_t>::min())))
        return std::numeric_limits<int32_t>::min();
    if (r > double (std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    return int32_t (r);
}

int64_t roundToInt64 (double x)
{
    // The largest int64_t has no exact double and would round up to this value, so the upper test
    // uses >= where the 32-bit one can use >.
    constexpr double two63 = 9223372036854775808.0;
    const double r = std::floor (x + 0.5);
    if (! (r >= -two63))
        return std::numeric_limits<int64_t>::min();
    if (r >= two63)
        return std::numeric_limits<int64_t>::max();
    return int64_t (r);
}

uint32_t wrapToUint32 (double x)
{
    constexpr double two32 = 4294967296.0;
    if (! std::isfinite (x))
        return 0;
    // fmod keeps the sign of x: -1 stays -1 here and becomes 4294967295 below.
    double m = std::fmod (std::trunc (x), two32);
    if (m < 0)
        m += two32;
    return uint32_t (m);
}

std::vector<RawMode> ShapeLib::gen (int32_t shape, double A, double pos, double pick)
{
    RawList out;
    switch (shape)
    {
        case 1: genFreeBar (out, A, pos, pick); break;
        case 2: genTunedBar (out, A, pos, pick); break;
        case 3: genTine (out, A, pos, pick); break;
        case 4: genChime (out, A, pos, pick); break;
        case 5: genTube (out, A, pos, pick); break;
        case 6: genMembrane (*this, out, A, pos, pick); break;
        case 7: genCircPlate (out, A, pos, pick); break;
        case 8: genRectPlate (out, A, pos, pick); break;
        case 9: genBell (out, A, pos, pick); break;
        case 10: genBowl (out, A, pos, pick); break;
        case 11: genNCube (out, A, pos, pick); break;
        case 12: genNBall (*this, out, A, pos, pick); break;
        case 13: genTorus (out, A, pos, pick); break;
        case 14: genKlein (out, A, pos, pick); break;
        case 15: genQuasi (out, A, pos, pick); break;
        case 16: genPrimes (out, A, pos, pick); break;
        case 17: genCantor (out, A, pos, pick); break;
        case 18: genRecip (out, A, pos, pick); break;
        case 19: genChaos (out, A, pos, pick); break;
        default: genString (out, A, pos, pick); break;
    }
    return out;
}

ModeTemplate ShapeLib::buildTemplate (const TemplateParams& p)
{
    return buildFromRaw (gen (p.shape, p.A, p.pos, p.pick), p);
}

namespace
{
    void keepUsable (RawList& list)
    {
        // Ratios must be above zero for the powers taken of them later. A NaN multiplicity passes
        // and is handled in splitDegenerate.
        std::erase_if (list, [] (const RawMode& e) {
            return ! (std::isfinite (e.ratio) && std::isfinite (e.amp) && e.ratio > 0);
        });
    }

    void applyStretch (RawList& list, double stretch)
    {
        // An exponent of 0 would put every ratio at 1 and merge the whole list into one mode.
        const double st = stretch == 0.0 ? 1.0 : stretch;
        for (auto& e : list)
        {
            e.ratio = std::pow (e.ratio, st);
            if (e.mult == 0.0)
                e.mult = 1.0;
        }
    }

    void pruneQuiet (RawList& list)
    {
        double amax = 0.0;
        for (const auto& e : list)
            amax = std::max (amax, std::abs (e.amp));
        // About 54 dB below the loudest mode. In an all-zero list the floor is 0 and the strict
        // test drops everything.
        const double floor = amax * 0.002;
        std::erase_if (list, [floor] (const RawMode& e) { return ! (std::abs (e.amp) > floor); });
    }

    RawList mergeEqualRatios (const RawList& sorted)
    {
        RawList merged;
        merged.reserve (sorted.size());
        for (const auto& e : sorted)
        {
            if (! merged.empty())
            {
                auto& L = merged.back();
                if (e.ratio * 1e-9 > std::abs (L.ratio - e.ratio))
                {
                    // Energies add and the sign follows the sum: 3 and -4 become -5. The
                    // multiplicities add as well, so warp can part the modes again.
                    const double mag = std::sqrt (L.amp * L.amp + e.amp * e.amp);
                    L.amp = (L.amp + e.amp < 0) ? -mag : mag;
                    L.mult = L.mult + e.mult;
                    continue;
                }
            }
            merged.push_back (e);
        }
        return merged;
    }

    struct Modes
    {
        std::vector<double> r, a;
    };

    Modes splitDegenerate (const RawList& base, double warp)
    {
        Modes m;
        m.r.reserve (MAX_MODES);
        m.a.reserve (MAX_MODES);
        // Each split takes c - 1 places beyond the entry's own. An entry that needs more than is
        // left stays whole, while a later pair may still fit.
        int budget = MAX_MODES - int (base.size());
        Mulberry32 rng (1234);
        for (const auto& e : base)
        {
            // A NaN multiplicity stays NaN here and so leaves its entry unsplit.
            const double c = (e.mult < 3.0 || std::isnan (e.mult)) ? e.mult : 3.0;
            if (warp > 0 && c > 1 && budget >= c - 1)
            {
                budget -= int (c - 1);
                const double half = (c - 1) * 0.5;
                const double amp = e.amp / std::sqrt (c);
                for (double j = 0; j < c; j += 1)
                {
                    const double u = rng.next();
                    // warp is in cents. With warp 10 and c 3 the outer copies land 7 to 13 cents
                    // below and above, and the middle one stays put. Nothing sorts the list
                    // afterwards, so copies of close neighbours can interleave.
                    const double off = ((0.6 * u + 0.7) * ((j - half) * warp)) / 1200;
                    m.r.push_back (e.ratio * std::pow (2.0, off));
                    m.a.push_back (amp);
                }
            }
            else
            {
                m.r.push_back (e.ratio);
                m.a.push_back (e.amp);
            }
        }
        return m;
    }

    void scatterSigns (std::vector<double>& a)
    {
        const size_t n = a.size();
        const size_t neg = size_t (std::count_if (a.begin(), a.end(), [] (double x) { return x < 0; }));
        // Of 20 amplitudes, 1 negative brings new signs and 3 do not. With the fixed seed, a new
        // sign depends only on the entry's index.
        if (n > 0 && (double (neg) < 0.1 * double (n) || double (neg) > 0.9 * double (n)))
        {
            Mulberry32 rng (777);
            for (auto& x : a)
                x = rng.next() < 0.5 ? -std::abs (x) : std::abs (x);
        }
    }
} // namespace

ModeTemplate buildFromRaw (std::vector<RawMode> list, const TemplateParams& p)
{
    keepUsable (list);
    applyStretch (list, p.stretch);
    pruneQuiet (list);
    stableSortByRatio (list);
    RawList base = mergeEqualRatios (list);
    if (base.size() > size_t (MAX_BASE))
        base.resize (size_t (MAX_BASE));

    Modes m = splitDegenerate (base, p.warp);
    scatterSigns (m.a);

    double E = 0.0;
    for (size_t i = 0; i < m.a.size(); ++i)
    {
        // The tilt comes before the scaling, so bright moves the balance and not the total energy:
        // at bright 0.5 a ratio of 4 has its amplitude halved.
        m.a[i] = m.a[i] * std::pow (m.r[i], -p.bright);
        E += m.a[i] * m.a[i];
    }
    const double k = E > 0 ? 1 / std::sqrt (E) : 1.0;

    ModeTemplate t;
    t.count = int32_t (std::min (m.a.size(), size_t (MAX_MODES)));
    for (int32_t i = 0; i < t.count; ++i)
    {
        t.ratio[i] = m.r[size_t (i)];
        t.amp[i] = m.a[size_t (i)] * k;
    }
    return t;
}

} // namespace quelto
