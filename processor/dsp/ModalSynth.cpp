#include "processor/dsp/ModalSynth.h"

#include "shapes/Mulberry32.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace quelto
{

namespace
{
constexpr double ln1000 = 6.907755278982137;
constexpr double twoPi = 2.0 * pi;
constexpr double vibratoRate = 33.929200658769766; // 2 pi * 5.4 Hz

inline double square (double x) noexcept { return x * x; }

inline bool isContinuous (int32_t type) noexcept { return type >= int32_t (ExciterType::bow); }

#if defined(__GNUC__) || defined(__clang__)
#define QUELTO_FORCE_INLINE __attribute__ ((always_inline)) inline
#elif defined(_MSC_VER)
#define QUELTO_FORCE_INLINE __forceinline
#else
#define QUELTO_FORCE_INLINE inline
#endif

// Everything below is forced inline into the build functions at the end, so that each build (baseline,
// AVX2, AVX-512) gets its own copy of the loops, compiled for its instruction set.
//
// Every build performs, for each mode, the operations of the plain loop in the plain loop's order, and
// adds the modes into each bus in index order; nothing is fused (the library is compiled with
// -ffp-contract=off), so the results are the same bits. Unused slots (modes past a voice's count, lanes
// without a voice) hold zeros: they add +0, which changes no sum because a bus that starts at +0 never
// holds -0.

// One sample of a mode's recursion (of doubles, or of vectors of them): the exciter e enters the real
// part a; the imaginary part b is the mode's output, which this returns.
template <bool drive, typename T>
QUELTO_FORCE_INLINE T stepMode (T& a, T& b, T c, T s, T g, T e) noexcept
{
    T na = c * a - s * b;
    if constexpr (drive)
        na = na + e * g;
    const T nb = s * a + c * b;
    a = na;
    b = nb;
    return nb;
}

// One mode of the resonator recursion, accumulated into bus.
template <bool drive>
QUELTO_FORCE_INLINE void runOneMode (ModalSynth::Voice& v, int i, const double* exc, double* bus, int count) noexcept
{
    double a = v.re[i], b = v.im[i];
    const double c = v.coefRe[i], s = v.coefIm[i], g = v.gain[i];
    for (int k = 0; k < count; ++k)
        bus[k] += stepMode<drive> (a, b, c, s, g, drive ? exc[k] : 0.0);
    v.re[i] = a;
    v.im[i] = b;
}

// A voice's buses into left and right: even modes lean left, odd ones right, by the width.
QUELTO_FORCE_INLINE void mixVoice (const ModalSynth::Voice& v, const ModalSynth::BusView& bus, double cross,
                                   double* left, double* right, int count) noexcept
{
    const double panL = v.panL, panR = v.panR;
    const double* a = bus.a;
    const double* b = bus.b;
    for (int k = 0; k < count; ++k)
    {
        left[k] += a[k] * panL + b[k] * panL * cross;
        right[k] += b[k] * panR + a[k] * panR * cross;
    }
}

// --- one voice, its modes across the lanes ---

// Up to G neighbouring modes of one voice starting at an even index, stepped together so that the
// recursion vectorises across them; `live` of them are real, the rest are zeros. busAB interleaves the
// two buses (even modes at 2k, odd at 2k + 1).
template <int G, bool drive>
QUELTO_FORCE_INLINE void runGroup (ModalSynth::Voice& v, int first, int live, const double* exc, double* busAB,
                                   int count) noexcept
{
    static_assert (G % 2 == 0);
    alignas (64) double a[G], b[G], c[G], s[G], g[G];
    for (int l = 0; l < G; ++l)
    {
        const bool real = l < live;
        a[l] = real ? v.re[first + l] : 0.0;
        b[l] = real ? v.im[first + l] : 0.0;
        c[l] = real ? v.coefRe[first + l] : 0.0;
        s[l] = real ? v.coefIm[first + l] : 0.0;
        g[l] = real ? v.gain[first + l] : 0.0;
    }
    for (int k = 0; k < count; ++k)
    {
        const double e = drive ? exc[k] : 0.0;
        for (int l = 0; l < G; ++l)
            stepMode<drive> (a[l], b[l], c[l], s[l], g[l], e);
        double accA = busAB[2 * k], accB = busAB[2 * k + 1];
        for (int l = 0; l < G; l += 2)
        {
            accA += b[l];
            accB += b[l + 1];
        }
        busAB[2 * k] = accA;
        busAB[2 * k + 1] = accB;
    }
    for (int l = 0; l < live; ++l)
    {
        v.re[first + l] = a[l];
        v.im[first + l] = b[l];
    }
}

// Groups of 24 keep the recursion throughput-bound without running out of registers; the rest of the
// modes go into one group of the next multiple of 4, so that no count falls into a narrow loop.
template <bool drive>
QUELTO_FORCE_INLINE void resonateOneVoice (ModalSynth::Voice& v, const double* exc, double* busA, double* busB,
                                           int count) noexcept
{
    alignas (64) double busAB[2 * ModalSynth::maxChunk];
    for (int k = 0; k < 2 * count; ++k)
        busAB[k] = 0.0;

    const int n = std::clamp (v.modeCount, 0, MAX_MODES);
    for (int i = 0; i < n; i += 24)
    {
        const int live = std::min (24, n - i);
        switch ((live + 3) / 4)
        {
            case 1: runGroup<4, drive> (v, i, live, exc, busAB, count); break;
            case 2: runGroup<8, drive> (v, i, live, exc, busAB, count); break;
            case 3: runGroup<12, drive> (v, i, live, exc, busAB, count); break;
            case 4: runGroup<16, drive> (v, i, live, exc, busAB, count); break;
            case 5: runGroup<20, drive> (v, i, live, exc, busAB, count); break;
            default: runGroup<24, drive> (v, i, live, exc, busAB, count); break;
        }
    }

    for (int k = 0; k < count; ++k)
    {
        busA[k] = busAB[2 * k];
        busB[k] = busAB[2 * k + 1];
    }
}

// --- several voices, one per lane ---

// N lanes of T. With GCC and clang the compiler's vector types; elsewhere plain arrays.
#if defined(__GNUC__) || defined(__clang__)
template <typename T, int N>
struct VecOf
{
    typedef T type __attribute__ ((vector_size (N * sizeof (T))));
};
template <typename T, int N>
using Vec = typename VecOf<T, N>::type;

template <typename M, typename V>
QUELTO_FORCE_INLINE V pick (M mask, V a, V b) noexcept
{
    return mask ? a : b;
}
template <int... I>
constexpr auto withHighWords (std::integer_sequence<int, I...>) noexcept
{
    return std::integer_sequence<int, (I % 2 == 0 ? I / 2 : int (sizeof...(I)) / 2 + I / 2)...> {};
}
template <int N, int... I>
QUELTO_FORCE_INLINE Vec<uint32_t, 2 * N> interleaveWords (Vec<uint32_t, N> lo, Vec<uint32_t, N> hi,
                                                         std::integer_sequence<int, I...>) noexcept
{
    return __builtin_shufflevector (lo, hi, I...);
}
// Exact. Eight words each become the low half of the double 2^52 + w, less 2^52: one shuffle, where
// the compiler's conversion of eight words splits into halves and moves between them.
template <int N>
QUELTO_FORCE_INLINE Vec<double, N> toDoubles (Vec<uint32_t, N> w) noexcept
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if constexpr (N == 8)
    {
        const Vec<uint32_t, N> high = Vec<uint32_t, N> {} + 0x43300000u;
        const auto words = interleaveWords<N> (w, high, withHighWords (std::make_integer_sequence<int, 2 * N> {}));
        return (Vec<double, N>) words - 4503599627370496.0;
    }
#endif
    // Through the signed conversion every vector unit has, then moved up by 2^31.
    const auto flipped = (Vec<int32_t, N>) (w ^ 0x80000000u);
    return __builtin_convertvector (flipped, Vec<double, N>) + 2147483648.0;
}
#else
template <typename T, int N>
struct Vec
{
    T x[N];

    template <typename F>
    friend Vec map (Vec a, Vec b, F f) noexcept
    {
        for (int l = 0; l < N; ++l)
            a.x[l] = f (a.x[l], b.x[l]);
        return a;
    }
    static Vec splat (T t) noexcept
    {
        Vec v;
        for (auto& e : v.x)
            e = t;
        return v;
    }
    friend Vec operator+ (Vec a, Vec b) noexcept { return map (a, b, [] (T p, T q) { return T (p + q); }); }
    friend Vec operator- (Vec a, Vec b) noexcept { return map (a, b, [] (T p, T q) { return T (p - q); }); }
    friend Vec operator* (Vec a, Vec b) noexcept { return map (a, b, [] (T p, T q) { return T (p * q); }); }
    friend Vec operator/ (Vec a, Vec b) noexcept { return map (a, b, [] (T p, T q) { return T (p / q); }); }
    friend Vec operator^ (Vec a, Vec b) noexcept { return map (a, b, [] (T p, T q) { return T (p ^ q); }); }
    friend Vec operator| (Vec a, Vec b) noexcept { return map (a, b, [] (T p, T q) { return T (p | q); }); }
    friend Vec operator>> (Vec a, int n) noexcept { return map (a, a, [n] (T p, T) { return T (p >> n); }); }
    friend Vec& operator^= (Vec& a, Vec b) noexcept { return a = a ^ b; }
    friend Vec operator+ (Vec a, T t) noexcept { return a + splat (t); }
    friend Vec operator+ (T t, Vec a) noexcept { return splat (t) + a; }
    friend Vec operator- (Vec a, T t) noexcept { return a - splat (t); }
    friend Vec operator* (Vec a, T t) noexcept { return a * splat (t); }
    friend Vec operator* (T t, Vec a) noexcept { return splat (t) * a; }
    friend Vec operator/ (Vec a, T t) noexcept { return a / splat (t); }
    friend Vec operator| (Vec a, T t) noexcept { return a | splat (t); }
    friend Vec<bool, N> operator< (Vec a, Vec b) noexcept
    {
        Vec<bool, N> m;
        for (int l = 0; l < N; ++l)
            m.x[l] = a.x[l] < b.x[l];
        return m;
    }
    friend Vec<bool, N> operator>= (Vec a, T t) noexcept
    {
        Vec<bool, N> m;
        for (int l = 0; l < N; ++l)
            m.x[l] = a.x[l] >= t;
        return m;
    }
};

template <typename M, typename V>
V pick (M mask, V a, V b) noexcept
{
    for (int l = 0; l < int (sizeof (a.x) / sizeof (a.x[0])); ++l)
        a.x[l] = mask.x[l] ? a.x[l] : b.x[l];
    return a;
}
template <int N>
Vec<double, N> toDoubles (Vec<uint32_t, N> w) noexcept
{
    Vec<double, N> d;
    for (int l = 0; l < N; ++l)
        d.x[l] = double (w.x[l]);
    return d;
}
#endif

template <int L>
using Pack = Vec<double, L>;

// x[0..L-1], the rows of an L x L block, become its columns.
#if defined(__GNUC__) || defined(__clang__)
// Output block q (of B lanes) is block (q / 2) * 2 of a (q even) or of b (q odd), the next block for hi.
template <int L, int B, bool hi, int P>
constexpr int interleaveIndex() noexcept
{
    return (P / B % 2 == 0 ? 0 : L) + ((P / B / 2) * 2 + (hi ? 1 : 0)) * B + P % B;
}
template <int L, int B, bool hi, int... P>
QUELTO_FORCE_INLINE Pack<L> interleave (Pack<L> a, Pack<L> b, std::integer_sequence<int, P...>) noexcept
{
    return __builtin_shufflevector (a, b, interleaveIndex<L, B, hi, P>()...);
}
// Unrolled at compile time, so that the block stays in registers.
template <int L, int B = 1, int I = 0>
QUELTO_FORCE_INLINE void transpose (Pack<L>* x) noexcept
{
    if constexpr (B >= L)
        return;
    else if constexpr (I == L)
        transpose<L, B * 2, 0> (x);
    else
    {
        if constexpr ((I & B) == 0)
        {
            const Pack<L> a = x[I], b = x[I + B];
            x[I] = interleave<L, B, false> (a, b, std::make_integer_sequence<int, L> {});
            x[I + B] = interleave<L, B, true> (a, b, std::make_integer_sequence<int, L> {});
        }
        transpose<L, B, I + 1> (x);
    }
}
#else
template <int L>
void transpose (Pack<L>* x) noexcept
{
    for (int i = 0; i < L; ++i)
        for (int j = i + 1; j < L; ++j)
            std::swap (x[i].x[j], x[j].x[i]);
}
#endif

// Block moves between rows (one per lane) and lanes; unrolled so that the block stays in registers.
template <int L, int I = 0>
QUELTO_FORCE_INLINE void loadBlock (Pack<L>* x, const double* const* from, int at, int stride) noexcept
{
    if constexpr (I < L)
    {
        std::memcpy (&x[I], from[I] + at + I * stride, sizeof (Pack<L>));
        loadBlock<L, I + 1> (x, from, at, stride);
    }
}
template <int L, int I = 0>
QUELTO_FORCE_INLINE void storeBlock (const Pack<L>* x, double* to, int stride) noexcept
{
    if constexpr (I < L)
    {
        std::memcpy (to + I * stride, &x[I], sizeof (Pack<L>));
        storeBlock<L, I + 1> (x, to, stride);
    }
}

constexpr struct
{
    double x[ModalSynth::maxChunk] {};
} zeros;

// lanes[i * stride + l] = rows[l][i] for l < L and i < n; a null row reads as zeros.
template <int L>
QUELTO_FORCE_INLINE void rowsToLanes (const double* const* rows, double* lanes, int stride, int n) noexcept
{
    const double* from[L];
    for (int l = 0; l < L; ++l)
        from[l] = rows[l] != nullptr ? rows[l] : zeros.x;
    int i = 0;
    for (; i + L <= n; i += L)
    {
        Pack<L> x[L];
        loadBlock<L> (x, from, i, 0);
        transpose<L> (x);
        storeBlock<L> (x, lanes + i * stride, stride);
    }
    for (; i < n; ++i)
        for (int l = 0; l < L; ++l)
            lanes[i * stride + l] = from[l][i];
}

template <int L, int I = 0>
QUELTO_FORCE_INLINE void storeRows (const Pack<L>* x, double* const* to, int at) noexcept
{
    if constexpr (I < L)
    {
        std::memcpy (to[I] + at, &x[I], sizeof (Pack<L>));
        storeRows<L, I + 1> (x, to, at);
    }
}

// rows[l][i] = lanes[i * stride + l] for i < limit[l] (at most n); null rows are skipped.
template <int L>
QUELTO_FORCE_INLINE void lanesToRows (const double* lanes, int stride, double* const* rows, const int* limit, int n,
                                      double* sink) noexcept
{
    double* to[L];
    int shortest = n;
    for (int l = 0; l < L; ++l)
    {
        to[l] = rows[l] != nullptr ? rows[l] : sink;
        if (rows[l] != nullptr)
            shortest = std::min (shortest, limit[l]);
    }
    int i = 0;
    for (; i + L <= shortest; i += L)
    {
        const double* from[L];
        for (int m = 0; m < L; ++m)
            from[m] = lanes + i * stride;
        Pack<L> x[L];
        loadBlock<L> (x, from, 0, stride);
        transpose<L> (x);
        storeRows<L> (x, to, i);
    }
    for (int l = 0; l < L; ++l)
        if (rows[l] != nullptr)
            for (int k = i, end = std::min (n, limit[l]); k < end; ++k)
                rows[l][k] = lanes[k * stride + l];
}

// The drive of an undriven voice in a driven group: -0 * +0 = -0, and x + -0 is x for every x.
constexpr auto negativeZeros = [] {
    struct Row
    {
        double x[ModalSynth::maxChunk];
    } row {};
    for (auto& e : row.x)
        e = -0.0;
    return row;
}();

// M modes (from an even index) of a group of voices laid out lane by lane: mode m's L lanes at
// re + m * L, sample k's at exc + k * L and bus + k * L. The first pass of a group starts the buses at
// zero, the others add to them.
template <int L, int M, bool drive, bool first>
QUELTO_FORCE_INLINE void lanePass (ModalSynth::Scratch& sc, int i0, double* busA, double* busB, int count) noexcept
{
    static_assert (M % 2 == 0);
    using V = Pack<L>;
    V a[M], b[M], c[M], s[M], g[M] {};
    for (int m = 0; m < M; ++m)
    {
        const int at = (i0 + m) * L;
        std::memcpy (&a[m], sc.re + at, sizeof (V));
        std::memcpy (&b[m], sc.im + at, sizeof (V));
        std::memcpy (&c[m], sc.coefRe + at, sizeof (V));
        std::memcpy (&s[m], sc.coefIm + at, sizeof (V));
        if constexpr (drive)
            std::memcpy (&g[m], sc.gain + at, sizeof (V));
    }
    for (int k = 0; k < count; ++k)
    {
        V e {}, accA {}, accB {};
        if constexpr (drive)
            std::memcpy (&e, sc.exc + k * L, sizeof (V));
        if constexpr (! first)
        {
            std::memcpy (&accA, busA + k * L, sizeof (V));
            std::memcpy (&accB, busB + k * L, sizeof (V));
        }
        for (int m = 0; m < M; ++m)
        {
            const V nb = stepMode<drive> (a[m], b[m], c[m], s[m], g[m], e);
            if (m % 2 == 0)
                accA = accA + nb;
            else
                accB = accB + nb;
        }
        std::memcpy (busA + k * L, &accA, sizeof (V));
        std::memcpy (busB + k * L, &accB, sizeof (V));
    }
    for (int m = 0; m < M; ++m)
    {
        const int at = (i0 + m) * L;
        std::memcpy (sc.re + at, &a[m], sizeof (V));
        std::memcpy (sc.im + at, &b[m], sizeof (V));
    }
}

template <int L, int M, bool drive>
QUELTO_FORCE_INLINE void lanePassAt (ModalSynth::Scratch& sc, int i0, double* busA, double* busB, int count) noexcept
{
    if (i0 == 0)
        lanePass<L, M, drive, true> (sc, i0, busA, busB, count);
    else
        lanePass<L, M, drive, false> (sc, i0, busA, busB, count);
}

template <int L, int M, bool drive>
QUELTO_FORCE_INLINE void lanePassOf (int m, ModalSynth::Scratch& sc, int i0, double* busA, double* busB,
                                     int count) noexcept
{
    if constexpr (M > 2)
        if (m < M)
            return lanePassOf<L, M - 2, drive> (m, sc, i0, busA, busB, count);
    lanePassAt<L, M, drive> (sc, i0, busA, busB, count);
}

// The group in the scratch, `modes` (even) slots deep: passes of M modes, the last one up to M + 2.
template <int L, int M, bool drive>
QUELTO_FORCE_INLINE void resonateLaneGroup (ModalSynth::Scratch& sc, int modes, double* busA, double* busB,
                                            int count) noexcept
{
    if (modes == 0)
    {
        std::fill (busA, busA + count * L, 0.0);
        std::fill (busB, busB + count * L, 0.0);
        return;
    }
    for (int i = 0; i < modes;)
    {
        const int rest = modes - i;
        const int m = rest <= M + 2 ? rest : M;
        lanePassOf<L, M + 2, drive> (m, sc, i, busA, busB, count);
        i += m;
    }
}

// --- continuous exciters, one voice per lane ---

// The bow's, rub's and scrape's recursions (envelope, bow phase, rub low-pass) are chains from sample to
// sample; stepping up to eight voices side by side hides their latency. Each lane does the arithmetic of
// fillExciterInto for its type. Its noise comes from its own stretch of the engine's stream, reserved
// in render order: the bow takes two draws per sample, the rub one; the scrape's draws depend on
// their values, so it draws beforehand and leaves its signal in `in`. Unused lanes hold zeros.
struct ContinuousLanes
{
    static constexpr int lanes = 8;
    int n = 0;
    ModalSynth::Voice* voice[lanes] {};
    double* out[lanes] {};
    uint32_t draw[lanes] {}; // the state whose value is the lane's first draw of the chunk
    uint32_t drawStep[lanes] {};
    int64_t bow[lanes] {}, rub[lanes] {}; // all bits set in the lanes of that type
    double env[lanes] {}, target[lanes] {}, attack[lanes] {}, inc[lanes] {}, phase[lanes] {}, lowpass[lanes] {},
        lowpassCoef[lanes] {}, rubDiv[lanes] {};
    double rc = 0.0;
};

// V lanes per vector (the build's native width), ContinuousLanes::lanes / V vectors side by side. Only
// the types present are computed: the others' lanes would be thrown away.
template <int V, bool anyBow, bool anyRub, bool anyScrape>
QUELTO_FORCE_INLINE void runContinuousLanes (ContinuousLanes& g, const double* in, double* out, int count) noexcept
{
    constexpr int W = ContinuousLanes::lanes, R = W / V;
    using D = Vec<double, V>;
    using U = Vec<uint32_t, V>;
    using M = Vec<int64_t, V>;
    D env[R], target[R], attack[R], inc[R], phase[R], lowpass[R], lowpassCoef[R], rubDiv[R];
    U draw[R], drawStep[R];
    M bow[R], rub[R];
    for (int r = 0; r < R; ++r)
    {
        std::memcpy (&env[r], g.env + r * V, sizeof (D));
        std::memcpy (&target[r], g.target + r * V, sizeof (D));
        std::memcpy (&attack[r], g.attack + r * V, sizeof (D));
        std::memcpy (&inc[r], g.inc + r * V, sizeof (D));
        std::memcpy (&phase[r], g.phase + r * V, sizeof (D));
        std::memcpy (&lowpass[r], g.lowpass + r * V, sizeof (D));
        std::memcpy (&lowpassCoef[r], g.lowpassCoef + r * V, sizeof (D));
        std::memcpy (&rubDiv[r], g.rubDiv + r * V, sizeof (D));
        std::memcpy (&draw[r], g.draw + r * V, sizeof (U));
        std::memcpy (&drawStep[r], g.drawStep + r * V, sizeof (U));
        std::memcpy (&bow[r], g.bow + r * V, sizeof (M));
        std::memcpy (&rub[r], g.rub + r * V, sizeof (M));
    }
    const D zero {}, one = zero + 1.0, rc = zero + g.rc;
    for (int k = 0; k < count; ++k)
    {
        for (int r = 0; r < R; ++r)
        {
            const D e = env[r] + (target[r] - env[r]) * pick (env[r] < target[r], attack[r], rc);
            env[r] = e;
            D x = zero, u = zero;
            const U t = draw[r];
            if constexpr (anyBow || anyRub)
            {
                u = toDoubles<V> (Mulberry32::mix (t)) / 4294967296.0;
                draw[r] = t + drawStep[r];
            }
            if constexpr (anyScrape)
                std::memcpy (&x, in + k * W + r * V, sizeof (D));
            if constexpr (anyRub)
            {
                const D q = lowpass[r] + ((2.0 * u - 1.0) - lowpass[r]) * lowpassCoef[r];
                lowpass[r] = q;
                x = anyScrape || anyBow ? pick (rub[r], q / rubDiv[r], x) : q / rubDiv[r];
            }
            if constexpr (anyBow)
            {
                const D u2 = toDoubles<V> (Mulberry32::mix (t + Mulberry32::step)) / 4294967296.0;
                D p = phase[r] + inc[r] * (1.0 + 0.004 * (u - 0.5));
                const auto wrap = p >= 1.0;
                p = pick (wrap, p - 1.0, p);
                phase[r] = p;
                const D bowed = pick (wrap, one, zero) + 0.08 * (2.0 * u2 - 1.0);
                x = anyScrape || anyRub ? pick (bow[r], bowed, x) : bowed;
            }
            x = x * e;
            std::memcpy (out + k * W + r * V, &x, sizeof (D));
        }
    }
    for (int r = 0; r < R; ++r)
    {
        std::memcpy (g.env + r * V, &env[r], sizeof (D));
        std::memcpy (g.phase + r * V, &phase[r], sizeof (D));
        std::memcpy (g.lowpass + r * V, &lowpass[r], sizeof (D));
    }
}

// --- the builds ---

// One group of voices for the lane loop: voice l in lane l, its first live[l] modes real.
struct LaneGroupJob
{
    int voices = 0;
    ModalSynth::Voice* voice[ModalSynth::maxLanes] {};
    int live[ModalSynth::maxLanes] {};
    bool driven[ModalSynth::maxLanes] {};
    const double* exc[ModalSynth::maxLanes] {};
    double* busA[ModalSynth::maxLanes] {};
    double* busB[ModalSynth::maxLanes] {};
    int modes = 0; // the most live modes in the group, rounded up to even
    bool drive = false;
};

// Passes of Mdriven modes at a time with drive, Mundriven without (the drive needs more registers).
template <int L, int Mdriven, int Mundriven>
QUELTO_FORCE_INLINE void runLaneGroup (ModalSynth::Scratch& sc, const LaneGroupJob& job, int count) noexcept
{
    // Whole blocks of L modes: the voices' arrays hold MAX_MODES, a multiple of every L.
    const int span = (job.modes + L - 1) / L * L;
    const double* rows[L];
    double* outRows[L];
    int limit[L];
    using Field = double (ModalSynth::Voice::*)[MAX_MODES];
    const Field fields[] = { &ModalSynth::Voice::re, &ModalSynth::Voice::im, &ModalSynth::Voice::coefRe,
                             &ModalSynth::Voice::coefIm };
    double* const lanes[] = { sc.re, sc.im, sc.coefRe, sc.coefIm };
    for (int f = 0; f < 4; ++f)
    {
        for (int l = 0; l < L; ++l)
            rows[l] = l < job.voices ? job.voice[l]->*fields[f] : nullptr;
        rowsToLanes<L> (rows, lanes[f], L, span);
    }
    if (job.drive)
    {
        for (int l = 0; l < L; ++l)
            rows[l] = l < job.voices && job.driven[l] ? job.voice[l]->gain : nullptr;
        rowsToLanes<L> (rows, sc.gain, L, span);
        for (int l = 0; l < L; ++l)
            rows[l] = l < job.voices && job.driven[l] ? job.exc[l] : negativeZeros.x;
        rowsToLanes<L> (rows, sc.exc, L, count);
    }
    // Past a voice's count its arrays hold stale values: the slots there become zeros.
    for (int l = 0; l < job.voices; ++l)
        for (int i = job.live[l]; i < span; ++i)
        {
            const int at = i * L + l;
            sc.re[at] = sc.im[at] = sc.coefRe[at] = sc.coefIm[at] = sc.gain[at] = 0.0;
        }

    if (job.drive)
        resonateLaneGroup<L, Mdriven, true> (sc, job.modes, sc.groupBusA, sc.groupBusB, count);
    else
        resonateLaneGroup<L, Mundriven, false> (sc, job.modes, sc.groupBusA, sc.groupBusB, count);

    for (int l = 0; l < L; ++l)
        outRows[l] = l < job.voices ? job.voice[l]->re : nullptr;
    lanesToRows<L> (sc.re, L, outRows, job.live, span, sc.sink);
    for (int l = 0; l < L; ++l)
        outRows[l] = l < job.voices ? job.voice[l]->im : nullptr;
    lanesToRows<L> (sc.im, L, outRows, job.live, span, sc.sink);
    for (int l = 0; l < L; ++l)
        limit[l] = count;
    lanesToRows<L> (sc.groupBusA, L, job.busA, limit, count, sc.sink);
    lanesToRows<L> (sc.groupBusB, L, job.busB, limit, count, sc.sink);
}

// The exciter lanes' signals pass through `in` and `out` laid out lane by lane, ContinuousLanes::lanes
// wide, moved there and back V lanes at a time.
template <int V>
QUELTO_FORCE_INLINE void runContinuousJob (ContinuousLanes& g, ModalSynth::Scratch& sc, int count) noexcept
{
    constexpr int W = ContinuousLanes::lanes;
    bool scrape = false;
    const double* rows[W];
    int limit[W];
    for (int l = 0; l < W; ++l)
    {
        const bool scraping = l < g.n && g.bow[l] == 0 && g.rub[l] == 0;
        rows[l] = scraping ? g.out[l] : nullptr;
        scrape = scrape || scraping;
        limit[l] = count;
    }
    bool bow = false, rub = false;
    for (int l = 0; l < g.n; ++l)
    {
        bow = bow || g.bow[l] != 0;
        rub = rub || g.rub[l] != 0;
    }
    if (scrape)
        for (int r = 0; r < W; r += V)
            rowsToLanes<V> (rows + r, sc.exciterIn + r, W, count);
    const double* in = sc.exciterIn;
    double* out = sc.exciterOut;
    switch ((bow ? 4 : 0) + (rub ? 2 : 0) + (scrape ? 1 : 0))
    {
        case 1: runContinuousLanes<V, false, false, true> (g, in, out, count); break;
        case 2: runContinuousLanes<V, false, true, false> (g, in, out, count); break;
        case 3: runContinuousLanes<V, false, true, true> (g, in, out, count); break;
        case 4: runContinuousLanes<V, true, false, false> (g, in, out, count); break;
        case 5: runContinuousLanes<V, true, false, true> (g, in, out, count); break;
        case 6: runContinuousLanes<V, true, true, false> (g, in, out, count); break;
        default: runContinuousLanes<V, true, true, true> (g, in, out, count); break;
    }
    for (int r = 0; r < W; r += V)
        lanesToRows<V> (sc.exciterOut + r, W, g.out + r, limit + r, count, sc.sink);
}

struct ResonatorBuild
{
    void (*oneVoice) (ModalSynth::Voice&, const double*, bool, double*, double*, int) noexcept;
    void (*laneGroup) (ModalSynth::Scratch&, const LaneGroupJob&, int) noexcept;
    void (*continuousLanes) (ContinuousLanes&, ModalSynth::Scratch&, int) noexcept; // or none: one by one
    int fewestInExciterLanes; // fewer continuous exciters than this cost less one by one (measured)
    void (*mix) (const ModalSynth::Voice&, const ModalSynth::BusView&, double, double*, double*, int) noexcept;
    int lanes;
    // A group with fewer voices than these costs less one voice at a time (measured): with at most 16
    // modes the one-voice loop cannot keep the vector units busy, so lanes win sooner.
    int fewestInLanes, fewestInLanesUpTo16Modes;
};

#define QUELTO_RESONATOR_BUILD(name, attributes, L, driven, undriven)                                                \
    attributes void name##OneVoice (ModalSynth::Voice& v, const double* exc, bool drive, double* busA, double* busB, \
                                    int count) noexcept                                                              \
    {                                                                                                                \
        if (drive)                                                                                                   \
            resonateOneVoice<true> (v, exc, busA, busB, count);                                                      \
        else                                                                                                         \
            resonateOneVoice<false> (v, exc, busA, busB, count);                                                     \
    }                                                                                                                \
    attributes void name##LaneGroup (ModalSynth::Scratch& sc, const LaneGroupJob& job, int count) noexcept           \
    {                                                                                                                \
        runLaneGroup<L, driven, undriven> (sc, job, count);                                                          \
    }                                                                                                                \
    attributes void name##Mix (const ModalSynth::Voice& v, const ModalSynth::BusView& bus, double cross, double* left, \
                               double* right, int count) noexcept                                                    \
    {                                                                                                                \
        mixVoice (v, bus, cross, left, right, count);                                                                \
    }

// The exciters' lanes, E per vector, for the builds that have them: without 32-bit vector multiplies
// (the baseline) the voices' exciters cost less one by one (measured).
#define QUELTO_EXCITER_LANES(name, attributes, E)                                                                    \
    attributes void name##ContinuousLanes (ContinuousLanes& g, ModalSynth::Scratch& sc, int count) noexcept         \
    {                                                                                                                \
        runContinuousJob<E> (g, sc, count);                                                                          \
    }

QUELTO_RESONATOR_BUILD (baseline, , 2, 4, 8)

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define QUELTO_X86_RESONATORS 1
// No FMA in either: the same IEEE operations as the baseline, so the results stay bit-identical.
#define QUELTO_AVX2_ATTRIBUTES __attribute__ ((target ("avx2")))
#if defined(__clang__)
#define QUELTO_AVX512_ATTRIBUTES __attribute__ ((target ("avx512f"), min_vector_width (512)))
#else
#define QUELTO_AVX512_ATTRIBUTES __attribute__ ((target ("avx512f,prefer-vector-width=512")))
#endif
QUELTO_RESONATOR_BUILD (avx2, QUELTO_AVX2_ATTRIBUTES, 4, 6, 6)
QUELTO_RESONATOR_BUILD (avx512, QUELTO_AVX512_ATTRIBUTES, 8, 4, 6)
QUELTO_EXCITER_LANES (avx2, QUELTO_AVX2_ATTRIBUTES, 4)
QUELTO_EXCITER_LANES (avx512, QUELTO_AVX512_ATTRIBUTES, 8)

#define QUELTO_CPU_HAS(feature) (__builtin_cpu_init(), __builtin_cpu_supports (feature) != 0)

// Decided once at load time, so the audio thread never waits on a static's first-use guard.
const bool cpuHasAvx2 = QUELTO_CPU_HAS ("avx2");
const bool cpuHasAvx512 = QUELTO_CPU_HAS ("avx512f");
#else
#define QUELTO_X86_RESONATORS 0
#define QUELTO_CPU_HAS(feature) false
#endif

const ResonatorBuild& buildFor (ModalSynth::Resonators r) noexcept
{
    static constexpr ResonatorBuild baseline { baselineOneVoice, baselineLaneGroup, nullptr, 0, baselineMix, 2, 2, 1 };
#if QUELTO_X86_RESONATORS
    static constexpr ResonatorBuild avx2 { avx2OneVoice, avx2LaneGroup, avx2ContinuousLanes, 4, avx2Mix, 4, 3, 1 };
    static constexpr ResonatorBuild avx512 { avx512OneVoice, avx512LaneGroup, avx512ContinuousLanes, 3, avx512Mix,
                                             8, 5, 2 };
    if (r == ModalSynth::Resonators::avx512 && cpuHasAvx512)
        return avx512;
    if (r == ModalSynth::Resonators::avx2 && cpuHasAvx2)
        return avx2;
#endif
    return baseline;
}
} // namespace

void ModalSynth::prepare (double newSampleRate) noexcept
{
    sampleRate = newSampleRate;
    releaseCoef = 1.0 - std::exp (-1.0 / (0.04 * sampleRate));
    for (auto& v : voices)
        v = Voice {};
}

void ModalSynth::adoptTemplate (const ModeTemplate& t) noexcept
{
    activeTemplate = t;
    templatePresent = true;
    ++templateGeneration;
}

void ModalSynth::noteOn (int note, double velocity) noexcept
{
    if (! (velocity > 0.0))
    {
        noteOff (note);
        return;
    }
    if (! templatePresent)
        return;

    Voice* found = nullptr;
    for (auto& cand : voices)
    {
        if (cand.active && cand.note == note && cand.generation == templateGeneration)
        {
            found = &cand;
            break;
        }
    }
    const bool restrike = found != nullptr;
    Voice& v = restrike ? *found : allocVoice();

    ++ageCounter;
    v.age = ageCounter;
    v.keyHeld = true;
    v.sustained = false;

    // Ringing modes keep their motion through a restrike; they are looked up by template entry
    // because the rebuilt list may put them at other indices.
    double carryRe[MAX_MODES], carryIm[MAX_MODES];
    bool carried[MAX_MODES] = {};
    if (restrike)
    {
        for (int j = 0; j < v.modeCount; ++j)
        {
            const int k = v.templateIndex[j];
            if (k >= 0 && k < MAX_MODES)
            {
                carryRe[k] = v.re[j];
                carryIm[k] = v.im[j];
                carried[k] = true;
            }
        }
    }

    // In double: the editor passes any note number, and int arithmetic would overflow at the extremes.
    v.f0 = 440.0 * std::exp2 ((double (note) - 69.0) / 12.0 + blockParams.octave);
    v.w0 = twoPi * v.f0 / sampleRate;
    v.note = note;
    v.generation = templateGeneration;

    uint32_t noteRng = uint32_t (note) * 977u + 13u;
    const double grain = blockParams.grain;
    const double grainDepth = std::min (1.0, grain / 20.0);
    const double decayBase = 3.0 * (blockParams.decay == 0.0 ? 1.0 : blockParams.decay);
    const int entries = std::clamp (activeTemplate.count, 0, MAX_MODES);
    int m = 0;
    for (int j = 0; j < entries && m < MAX_MODES; ++j)
    {
        // Both draws belong to entry j, whether or not it becomes a mode.
        const double u1 = Mulberry32::nextFrom (noteRng);
        const double u2 = Mulberry32::nextFrom (noteRng);

        double r = activeTemplate.ratio[j];
        if (grain > 0.0)
            r *= std::exp2 ((u1 - 0.5) * 2.0 * grain / 1200.0);
        const double f = v.f0 * r;
        if (! (f >= 12.0 && f <= 0.44 * sampleRate)) // also keeps a non-number out of the bank
            continue;

        const double x = std::pow (f / 500.0, -blockParams.hf);
        const double T = std::clamp (decayBase * x / (x + 2.0), 0.004, 200.0);

        v.ratio[m] = r;
        v.logRatio[m] = std::log (r);
        v.baseDecayRate[m] = v.decayRate[m] = -ln1000 / (T * sampleRate);
        v.amp[m] = activeTemplate.amp[j] * (1.0 + (u2 - 0.5) * grainDepth * 0.7);
        v.templateIndex[m] = j;
        v.re[m] = carried[j] ? carryRe[j] : 0.0;
        v.im[m] = carried[j] ? carryIm[j] : 0.0;
        ++m;
    }
    v.modeCount = m;

    const double a = std::clamp ((double (note) - 64.0) / 50.0, -1.0, 1.0);
    const double angle = (1.0 + 0.35 * a) * pi / 4.0;
    v.panL = 1.4142 * std::cos (angle);
    v.panR = 1.4142 * std::sin (angle);

    v.releaseAmount = blockParams.release;
    v.coefValid = false;
    v.active = v.modeCount > 0;

    setupExciter (v, velocity);

    v.contact = isContinuous (v.ex.type);
    if (v.contact)
    {
        const double contactRate = -ln1000 / ((0.35 + 2.5 * blockParams.swell) * sampleRate);
        for (int i = 0; i < v.modeCount; ++i)
            v.decayRate[i] = std::min (v.baseDecayRate[i], contactRate);
    }

    setGains (v, velocity);

    v.glide = (0.3 + 0.7 * velocity * velocity) * blockParams.glide;
    v.glideEnv = 1.0;
    v.level = 1.0;
}

ModalSynth::Voice& ModalSynth::allocVoice() noexcept
{
    for (auto& v : voices)
        if (! v.active)
            return v;

    int best = 0;
    double bestScore = std::numeric_limits<double>::infinity();
    for (int i = 0; i < numVoices; ++i)
    {
        const Voice& v = voices[i];
        const double score = v.level * (v.keyHeld ? 1000.0 : 1.0) + double (v.age) * 1e-9;
        if (score < bestScore)
        {
            best = i;
            bestScore = score;
        }
    }
    return voices[best];
}

void ModalSynth::setupExciter (Voice& v, double velocity) noexcept
{
    const double h = std::clamp (blockParams.hard + 0.3 * (velocity - 0.6), 0.0, 1.0);
    Exciter& ex = v.ex;
    const int32_t type = blockParams.exciter;
    ex.type = (type >= 0 && type <= 5) ? type : int32_t (ExciterType::mallet);
    ex.elapsed = 0;
    ex.gate = true;
    ex.done = false;
    ex.env = 0.0;
    ex.lowpassState = 0.0;
    ex.phase = 0.0;

    const double soft = square (1.0 - h);
    auto pulse = [this] (double seconds, int32_t shortest) {
        return std::max (shortest, int32_t (std::floor (sampleRate * seconds + 0.5)));
    };

    switch (ExciterType (ex.type))
    {
        case ExciterType::mallet:
            ex.pulseLength = pulse (0.00015 + 0.0045 * soft, 2);
            ex.noiseAmount = 0.25;
            break;
        case ExciterType::pluck:
            ex.pulseLength = pulse (0.00004 + 0.0016 * soft, 1);
            ex.noiseAmount = 0.5;
            break;
        case ExciterType::bounce:
            ex.pulseLength = pulse (0.00015 + 0.004 * soft, 2);
            ex.noiseAmount = 0.2;
            ex.interval = sampleRate * (0.16 + 0.3 * (1.0 - velocity));
            ex.hitPos = 0.0;
            ex.hitAmp = 1.0;
            ex.nextHit = ex.interval;
            break;
        case ExciterType::bow:
        case ExciterType::rub:
        case ExciterType::scrape:
            ex.attackCoef = 1.0 - std::exp (-1.0 / (sampleRate * (0.004 + 1.6 * square (blockParams.swell))));
            ex.lowpassCoef = 1.0 - std::exp (-twoPi * (200.0 + 14000.0 * h * h) / sampleRate);
            ex.hitRate = 12.0 + 900.0 * h * h;
            break;
    }
}

void ModalSynth::setGains (Voice& v, double velocity) noexcept
{
    const double s = (0.1 + 0.9 * std::pow (velocity, 1.5)) * 0.3;
    double P = 0.0;
    double N = 1.0;
    const int n = v.modeCount;

    switch (ExciterType (v.ex.type))
    {
        case ExciterType::bow:
        {
            const double p = sampleRate / v.f0;
            for (int i = 0; i < n; ++i)
            {
                const double rho = std::exp (v.decayRate[i] * p);
                const double c = std::cos (twoPi * v.ratio[i] * p * v.f0 / sampleRate);
                const double M = std::sqrt (1.0 - 2.0 * rho * c + rho * rho);
                P += square ((1.0 - rho) * v.amp[i] / std::max (M, 1e-9));
                v.gain[i] = v.amp[i] * s * (1.0 - rho);
            }
            N = 0.9 / std::sqrt (std::max (P, 0.0025));
            break;
        }
        case ExciterType::rub:
            for (int i = 0; i < n; ++i)
            {
                v.gain[i] = v.amp[i] * s * 1.15 * std::sqrt (1.0 - std::exp (2.0 * v.decayRate[i]));
                P += square (v.amp[i]);
            }
            N = std::pow (std::max (P, 0.0025), -0.4);
            break;
        case ExciterType::scrape:
        {
            const double perSample = std::sqrt (v.ex.hitRate / sampleRate);
            for (int i = 0; i < n; ++i)
            {
                v.gain[i] = v.amp[i] * s * std::sqrt (1.0 - std::exp (2.0 * v.decayRate[i])) / perSample;
                P += square (v.amp[i]);
            }
            N = std::pow (std::max (P, 0.0025), -0.4);
            break;
        }
        default: // the struck exciters: the raised-sine pulse's spectrum at each mode
            for (int i = 0; i < n; ++i)
            {
                const double x = v.f0 * v.ratio[i] * v.ex.pulseLength / sampleRate;
                const double sinc = x < 1e-6 ? 1.0 : std::sin (pi * x) / (pi * x);
                const double H = std::abs (x - 1.0) < 1e-6 ? 0.5 : std::abs (sinc / (1.0 - x * x));
                P += square (v.amp[i] * H);
                v.gain[i] = v.amp[i] * s;
            }
            N = std::pow (std::max (P, 0.0025), -0.4);
            break;
    }

    for (int i = 0; i < n; ++i)
        v.gain[i] *= N;
}

void ModalSynth::noteOff (int note) noexcept
{
    for (auto& v : voices)
    {
        if (! (v.active && v.note == note && v.keyHeld))
            continue;
        v.keyHeld = false;
        v.ex.gate = false;
        if (v.contact)
        {
            v.contact = false;
            std::copy (v.baseDecayRate, v.baseDecayRate + v.modeCount, v.decayRate);
            v.coefValid = false;
        }
        if (sustain)
            v.sustained = true;
        else
            release (v);
    }
}

void ModalSynth::release (Voice& v) noexcept
{
    const double amount = v.releaseAmount;
    if (! (amount > 0.0))
        return;
    for (int i = 0; i < v.modeCount; ++i)
    {
        const double T = -ln1000 / (v.baseDecayRate[i] * sampleRate);
        const double Tr = 1.0 / ((1.0 - amount) / T + amount / 0.09);
        v.decayRate[i] = -ln1000 / (Tr * sampleRate);
    }
    v.coefValid = false;
}

void ModalSynth::setSustain (bool down) noexcept
{
    sustain = down;
    if (down)
        return;
    for (auto& v : voices)
    {
        if (v.active && ! v.keyHeld && v.sustained)
        {
            v.sustained = false;
            release (v);
        }
    }
}

void ModalSynth::setPitchBend (double b) noexcept { bend = b; }

void ModalSynth::setModWheel (double w) noexcept { wheel = w; }

void ModalSynth::allNotesOff() noexcept
{
    for (auto& v : voices)
    {
        v.active = false;
        v.modeCount = 0;
    }
}

void ModalSynth::renderChunk (double* left, double* right, int count) noexcept
{
    // The scratch buffers hold one chunk: a longer request is rendered as several chunks rather
    // than overrunning them.
    if (count > maxChunk)
    {
        for (int done = 0; done < count; done += maxChunk)
            renderChunk (left + done, right + done, std::min (maxChunk, count - done));
        return;
    }
    if (count <= 0)
        return;

    std::fill (left, left + count, 0.0);
    std::fill (right, right + count, 0.0);

    double base = 1.0;
    if (blockParams.bendStretch)
    {
        pitchFactor = 1.0;
        base = 1.0 + bend * blockParams.bendRange * 0.125;
    }
    else
    {
        pitchFactor = std::exp2 (bend * blockParams.bendRange / 12.0);
    }

    stretchFactor = base;
    dampFactor = 1.0;
    vibratoDepth = 0.0;
    switch (ModTarget (blockParams.modTarget))
    {
        case ModTarget::vibrato: vibratoDepth = 0.014 * wheel; break;
        case ModTarget::damp: dampFactor = 1.0 + 60.0 * wheel * wheel; break;
        case ModTarget::stretch: stretchFactor = base + 0.5 * wheel; break;
        default: break;
    }

    vibratoPhase += count * vibratoRate / sampleRate;
    if (vibratoPhase > twoPi)
        vibratoPhase -= twoPi;
    vibratoSin = std::sin (vibratoPhase);
    glideDecay = std::exp (-count / (0.13 * sampleRate));

    if (resonators == Resonators::plain)
    {
        // The reference: each voice whole, one after the other.
        int nVoices = 0, nModes = 0;
        for (auto& v : voices)
        {
            if (! v.active)
                continue;
            renderVoice (v, left, right, count);
            ++nVoices;
            nModes += v.modeCount;
        }
        renderedVoices = nVoices;
        renderedModes = nModes;
    }
    else
    {
        renderVoicesTogether (left, right, count);
    }

    for (int k = 0; k < count; ++k)
    {
        if (! (std::abs (left[k]) < 50.0))
            left[k] = 0.0;
        if (! (std::abs (right[k]) < 50.0))
            right[k] = 0.0;
    }
}

// renderVoice for every active voice, with the same results, but the continuous exciters and the
// resonators of all voices run together: first each voice's coefficients and exciter in index order
// (the exciters share the noise stream), then the resonators, then the mix in index order.
void ModalSynth::renderVoicesTogether (double* left, double* right, int count) noexcept
{
    const ResonatorBuild& build = buildFor (resonators);
    Voice* rendered[numVoices] {};
    const double* exc[numVoices] {};
    bool drive[numVoices] {};
    int nVoices = 0;

    ContinuousLanes lanes;
    lanes.rc = releaseCoef;
    const auto flushLanes = [&] {
        if (lanes.n == 0)
            return;
        build.continuousLanes (lanes, scratch, count);
        for (int l = 0; l < lanes.n; ++l)
        {
            Exciter& ex = lanes.voice[l]->ex;
            ex.env = lanes.env[l];
            if (lanes.bow[l] != 0)
                ex.phase = lanes.phase[l];
            if (lanes.rub[l] != 0)
                ex.lowpassState = lanes.lowpass[l];
            ex.done = ! ex.gate && ex.env < 1e-5;
            ex.elapsed += count;
        }
        lanes = ContinuousLanes { .rc = lanes.rc };
    };

    // The continuous exciters go to the lanes in groups of ContinuousLanes::lanes; a last group too small
    // to gain from them runs one by one.
    const auto laned = [] (const Voice& v) { return v.active && ! v.ex.done && isContinuous (v.ex.type); };
    int continuous = 0;
    for (const auto& v : voices)
        continuous += laned (v) ? 1 : 0;
    const int rest = continuous % ContinuousLanes::lanes;
    const int inLanes = build.continuousLanes == nullptr ? 0
                        : rest < build.fewestInExciterLanes ? continuous - rest
                                                            : continuous;
    int continuousSeen = 0;

    for (auto& v : voices)
    {
        if (! v.active)
            continue;
        const int j = nVoices++;
        double* out = scratch.voiceExc[j];
        rendered[j] = &v;
        exc[j] = out;
        updateCoefficients (v);
        Exciter& ex = v.ex;
        if (! laned (v) || continuousSeen++ >= inLanes)
        {
            drive[j] = fillExciterInto (v, count, out);
            continue;
        }

        drive[j] = true;
        const int l = lanes.n++;
        const auto type = ExciterType (ex.type);
        const auto start = continuousStart (v);
        lanes.voice[l] = &v;
        lanes.out[l] = out;
        lanes.env[l] = ex.env;
        lanes.target[l] = start.target;
        lanes.attack[l] = ex.attackCoef;
        lanes.rubDiv[l] = 1.0;
        lanes.draw[l] = rngState + Mulberry32::step;
        if (type == ExciterType::bow)
        {
            lanes.bow[l] = -1;
            lanes.inc[l] = start.inc;
            lanes.phase[l] = ex.phase;
            lanes.drawStep[l] = 2u * Mulberry32::step;
            rngState += uint32_t (2 * count) * Mulberry32::step;
        }
        else if (type == ExciterType::rub)
        {
            lanes.rub[l] = -1;
            lanes.lowpass[l] = ex.lowpassState;
            lanes.lowpassCoef[l] = ex.lowpassCoef;
            lanes.rubDiv[l] = start.rubDiv;
            lanes.drawStep[l] = Mulberry32::step;
            rngState += uint32_t (count) * Mulberry32::step;
        }
        else
        {
            for (int k = 0; k < count; ++k)
            {
                double x = 0.0;
                if (Mulberry32::nextFrom (rngState) < start.hitChance)
                    x = 2.0 * Mulberry32::nextFrom (rngState) - 1.0;
                out[k] = x;
            }
        }
        if (lanes.n == ContinuousLanes::lanes)
            flushLanes();
    }
    flushLanes();

    BusView buses[numVoices];
    resonateVoices (rendered, exc, drive, nVoices, count, resonators, buses);
    const double cross = 1.0 - blockParams.width;
    int nModes = 0;
    for (int j = 0; j < nVoices; ++j)
    {
        build.mix (*rendered[j], buses[j], cross, left, right, count);
        pruneVoice (*rendered[j]);
        nModes += rendered[j]->modeCount;
    }
    renderedVoices = nVoices;
    renderedModes = nModes;
}

void ModalSynth::renderVoice (Voice& v, double* left, double* right, int count) noexcept
{
    updateCoefficients (v);
    const bool drive = fillExciterInto (v, count, excBuffer);
    resonate (v, excBuffer, drive, busA, busB, count, resonators);
    mixVoice (v, { busA, busB }, 1.0 - blockParams.width, left, right, count);
    pruneVoice (v);
}

void ModalSynth::updateCoefficients (Voice& v) noexcept
{
    double F = pitchFactor;
    bool glideEnded = false;
    if (v.glide != 0.0)
    {
        v.glideEnv *= glideDecay;
        const double g = v.glide * v.glideEnv;
        F *= 1.0 + g;
        if (std::abs (g) < 1e-6)
        {
            v.glide = 0.0;
            glideEnded = true;
        }
    }
    if (vibratoDepth > 0.0)
        F *= 1.0 + vibratoDepth * vibratoSin;

    // Written as negated equalities so that a value that is not a number forces a recompute.
    if (glideEnded || ! v.coefValid || ! (F == v.lastPitch) || ! (stretchFactor == v.lastStretch)
        || ! (dampFactor == v.lastDamp))
    {
        // Every change of a decay rate clears coefValid.
        if (! v.coefValid || ! (dampFactor == v.lastDamp))
            for (int i = 0; i < v.modeCount; ++i)
                v.radius[i] = std::exp (v.decayRate[i] * dampFactor);
        const bool unstretched = stretchFactor == 1.0;
        for (int i = 0; i < v.modeCount; ++i)
        {
            const double k = unstretched ? v.ratio[i] : std::exp (stretchFactor * v.logRatio[i]);
            const double angle = std::min (3.0, k * v.w0 * F);
            v.coefRe[i] = v.radius[i] * std::cos (angle);
            v.coefIm[i] = v.radius[i] * std::sin (angle);
        }
        v.lastPitch = F;
        v.lastStretch = stretchFactor;
        v.lastDamp = dampFactor;
        v.coefValid = true;
    }

}

void ModalSynth::pruneVoice (Voice& v) noexcept
{
    if (! v.ex.done)
        return;

    int i = 0;
    double total = 0.0;
    while (i < v.modeCount)
    {
        const double e = v.re[i] * v.re[i] + v.im[i] * v.im[i];
        if (e < 1e-10 || ! (e < 1e6))
        {
            const int last = --v.modeCount;
            v.re[i] = v.re[last];
            v.im[i] = v.im[last];
            v.coefRe[i] = v.coefRe[last];
            v.coefIm[i] = v.coefIm[last];
            v.radius[i] = v.radius[last];
            v.gain[i] = v.gain[last];
            v.amp[i] = v.amp[last];
            v.decayRate[i] = v.decayRate[last];
            v.baseDecayRate[i] = v.baseDecayRate[last];
            v.ratio[i] = v.ratio[last];
            v.logRatio[i] = v.logRatio[last];
            v.templateIndex[i] = v.templateIndex[last];
        }
        else
        {
            total += e;
            ++i;
        }
    }
    v.level = total;
    if (v.modeCount == 0)
        v.active = false;
}

bool ModalSynth::fillExciter (Voice& v, int count) noexcept { return fillExciterInto (v, count, excBuffer); }

// updateCoefficients has just set lastPitch to this chunk's frequency factor.
ModalSynth::ContinuousStart ModalSynth::continuousStart (const Voice& v) const noexcept
{
    const Exciter& ex = v.ex;
    const double level = blockParams.modTarget == int32_t (ModTarget::excite) ? wheel + 0.5 : 1.0;
    const double F = v.lastPitch > 0.0 ? v.lastPitch : pitchFactor;
    return { ex.gate ? level : 0.0, F * v.f0 / sampleRate, std::sqrt (std::min (1.0, 1.6 * ex.lowpassCoef + 0.02)),
             ex.hitRate / sampleRate };
}

bool ModalSynth::fillExciterInto (Voice& v, int count, double* out) noexcept
{
    Exciter& ex = v.ex;
    if (ex.done)
        return false;

    bool drive = true;
    const int32_t N = ex.pulseLength;
    const auto noise = [this] { return 2.0 * Mulberry32::nextFrom (rngState) - 1.0; };

    switch (ExciterType (ex.type))
    {
        case ExciterType::bounce:
        {
            const double floorInterval = 0.01 * sampleRate;
            for (int k = 0; k < count; ++k)
            {
                double x = 0.0;
                if (ex.hitPos < N)
                    x = ex.hitAmp * (2.0 / N) * square (std::sin (pi * (ex.hitPos + 0.5) / N))
                        * (1.0 + ex.noiseAmount * noise());
                out[k] = x;
                ex.hitPos += 1.0;
                ex.nextHit -= 1.0;
                if (ex.nextHit <= 0.0)
                {
                    ex.hitAmp *= 0.62;
                    ex.interval *= 0.7;
                    ex.hitPos = 0.0;
                    ex.nextHit = (ex.interval < floorInterval || ex.hitAmp < 0.03)
                                     ? std::numeric_limits<double>::infinity()
                                     : ex.interval;
                }
            }
            ex.done = std::isinf (ex.nextHit) && ex.hitPos > N;
            break;
        }
        case ExciterType::bow:
        case ExciterType::rub:
        case ExciterType::scrape:
        {
            const auto [target, inc, rubDiv, hitChance] = continuousStart (v);
            const double rc = releaseCoef;
            const double attack = ex.attackCoef, lowpassCoef = ex.lowpassCoef;
            const auto type = ExciterType (ex.type);
            // Locals: out could alias the exciter's doubles, which would pin them to memory.
            double env = ex.env, phase = ex.phase, lowpass = ex.lowpassState;
            uint32_t rng = rngState;
            for (int k = 0; k < count; ++k)
            {
                env += (target - env) * (env < target ? attack : rc);
                const double u = Mulberry32::nextFrom (rng);
                double x = 0.0;
                if (type == ExciterType::rub)
                {
                    lowpass += ((2.0 * u - 1.0) - lowpass) * lowpassCoef;
                    x = lowpass / rubDiv;
                }
                else if (type == ExciterType::bow)
                {
                    phase += inc * (1.0 + 0.004 * (u - 0.5));
                    double pulse = 0.0;
                    if (phase >= 1.0)
                    {
                        phase -= 1.0;
                        pulse = 1.0;
                    }
                    x = pulse + 0.08 * (2.0 * Mulberry32::nextFrom (rng) - 1.0);
                }
                else if (u < hitChance)
                {
                    x = 2.0 * Mulberry32::nextFrom (rng) - 1.0;
                }
                out[k] = x * env;
            }
            ex.env = env;
            ex.phase = phase;
            ex.lowpassState = lowpass;
            rngState = rng;
            ex.done = ! ex.gate && ex.env < 1e-5;
            break;
        }
        default: // mallet and pluck: one contact pulse
        {
            const int64_t start = ex.elapsed;
            for (int k = 0; k < count; ++k)
            {
                const int64_t j = start + k;
                out[k] = j < N ? (2.0 / N) * square (std::sin (pi * (double (j) + 0.5) / N))
                                           * (1.0 + ex.noiseAmount * noise())
                                     : 0.0;
            }
            drive = start < N;
            ex.done = start + count >= N;
            break;
        }
    }

    ex.elapsed += count;
    return drive;
}


// Asked anew rather than read from the values above: an engine built while the program's statics are
// still being initialised must get the right answer too.
bool ModalSynth::canRun (Resonators r) noexcept
{
    switch (r)
    {
        case Resonators::plain:
        case Resonators::baseline: return true;
        case Resonators::avx2: return QUELTO_CPU_HAS ("avx2");
        case Resonators::avx512: return QUELTO_CPU_HAS ("avx512f");
    }
    return false;
}

ModalSynth::Resonators ModalSynth::fastestResonators() noexcept
{
    return canRun (Resonators::avx512) ? Resonators::avx512
           : canRun (Resonators::avx2) ? Resonators::avx2
                                       : Resonators::baseline;
}

const char* ModalSynth::nameOf (Resonators r) noexcept
{
    switch (r)
    {
        case Resonators::plain: return "plain";
        case Resonators::baseline: return "baseline";
        case Resonators::avx2: return "avx2";
        case Resonators::avx512: return "avx512";
    }
    return "?";
}

void ModalSynth::resonate (Voice& v, const double* exc, bool drive, double* busA, double* busB, int count,
                           Resonators r) noexcept
{
    if (r == Resonators::plain)
        resonatePlain (v, exc, drive, busA, busB, count);
    else
        buildFor (r).oneVoice (v, exc, drive, busA, busB, count);
}

void ModalSynth::resonatePlain (Voice& v, const double* exc, bool drive, double* busA, double* busB, int count) noexcept
{
    std::fill (busA, busA + count, 0.0);
    std::fill (busB, busB + count, 0.0);
    for (int i = 0; i < v.modeCount; ++i)
    {
        double* bus = (i % 2 == 0) ? busA : busB;
        if (drive)
            runOneMode<true> (v, i, exc, bus, count);
        else
            runOneMode<false> (v, i, exc, bus, count);
    }
}

void ModalSynth::resonateVoices (Voice* const* vs, const double* const* exc, const bool* drive, int n, int count,
                                 Resonators r, BusView* out) noexcept
{
    n = std::clamp (n, 0, numVoices);
    count = std::clamp (count, 0, maxChunk);
    const auto modesOf = [vs] (int j) { return std::clamp (vs[j]->modeCount, 0, MAX_MODES); };
    for (int j = 0; j < n; ++j)
        out[j] = { scratch.bus + j * 2 * maxChunk, scratch.bus + j * 2 * maxChunk + maxChunk };

    // Driven voices first, then by falling mode count, so that a group's lanes carry similar loads.
    int order[numVoices];
    for (int j = 0; j < n; ++j)
    {
        int at = j;
        for (; at > 0; --at)
        {
            const int o = order[at - 1];
            if (drive[o] > drive[j] || (drive[o] == drive[j] && modesOf (o) >= modesOf (j)))
                break;
            order[at] = o;
        }
        order[at] = j;
    }

    const ResonatorBuild& build = buildFor (r);
    const int L = r == Resonators::plain ? 1 : build.lanes;
    for (int first = 0; first < n; first += L)
    {
        const int inGroup = std::min (L, n - first);
        int most = 0;
        for (int l = 0; l < inGroup; ++l)
            most = std::max (most, modesOf (order[first + l]));
        if (L == 1 || inGroup < (most <= 16 ? build.fewestInLanesUpTo16Modes : build.fewestInLanes))
        {
            for (int l = 0; l < inGroup; ++l)
            {
                const int j = order[first + l];
                resonate (*vs[j], exc[j], drive[j], const_cast<double*> (out[j].a), const_cast<double*> (out[j].b),
                          count, r);
            }
            continue;
        }

        LaneGroupJob job;
        job.voices = inGroup;
        job.modes = most + (most & 1);
        for (int l = 0; l < inGroup; ++l)
        {
            const int j = order[first + l];
            job.voice[l] = vs[j];
            job.live[l] = modesOf (j);
            job.driven[l] = drive[j];
            job.exc[l] = exc[j];
            job.busA[l] = const_cast<double*> (out[j].a);
            job.busB[l] = const_cast<double*> (out[j].b);
            job.drive = job.drive || drive[j];
        }
        build.laneGroup (scratch, job, count);
    }
}

} // namespace quelto
