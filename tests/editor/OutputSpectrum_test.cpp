#include "editor/OutputSpectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

namespace
{
constexpr int N = OutputSpectrum::fftSize;

struct Ring
{
    std::atomic<float> samples[N] {};

    void fill (const std::function<float (int)>& f)
    {
        for (int i = 0; i < N; ++i)
            samples[i] = f (i);
    }
};

// A point near 1.16 kHz and the bin it reads at 48 kHz.
constexpr int point = 150;
const int bin = OutputSpectrum::binForPoint (point, 48000.0);

float sineAtBinCentre (int i) { return (float) std::sin (2.0 * juce::MathConstants<double>::pi * bin * i / N); }
} // namespace

TEST (OutputSpectrum, WindowIsThePeriodicBlackman)
{
    const OutputSpectrum s;
    EXPECT_NEAR (s.fftWindow[0], 0.0f, 1e-7f);
    EXPECT_EQ (s.fftWindow[N / 2], 1.0f);
    EXPECT_NEAR (s.fftWindow[N - 1], 2.1e-7f, 0.2e-7f);
    EXPECT_EQ (s.fftWindow[N - 1], s.fftWindow[1]);
    for (int j = 1; j < N; ++j)
        ASSERT_EQ (s.fftWindow[(size_t) j], s.fftWindow[(size_t) (N - j)]) << j;

    const double mean = std::accumulate (s.fftWindow.begin(), s.fftWindow.end(), 0.0) / N;
    EXPECT_NEAR (mean, 0.42, 1e-7);
}

TEST (OutputSpectrum, PointsReadTheirBinsBySampleRate)
{
    struct Case
    {
        double rate;
        int first, last;
    };
    const Case cases[] = {
        { 0.0, 2, 1707 },   // not yet known: as at 48 kHz
        { -1.0, 2, 1707 },
        { 44100.0, 2, 1858 },
        { 48000.0, 2, 1707 },
        { 96000.0, 1, 853 },
        { 192000.0, 0, 427 },
        { 32000.0, 3, 2047 }, // limited to the last used bin
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (OutputSpectrum::binForPoint (0, c.rate), c.first) << c.rate;
        EXPECT_EQ (OutputSpectrum::binForPoint (255, c.rate), c.last) << c.rate;
    }

    // Neighbouring low points share a bin; at 32 kHz every point above about 15.99 kHz reads 2047.
    EXPECT_EQ (OutputSpectrum::binForPoint (1, 48000.0), 2);
    EXPECT_EQ (OutputSpectrum::binForPoint (2, 48000.0), 2);
    for (int i = 0; i < OutputSpectrum::numPoints; ++i)
    {
        const double f = 20.0 * std::pow (1000.0, i / 255.0);
        if (f > 16000.0)
        {
            EXPECT_EQ (OutputSpectrum::binForPoint (i, 32000.0), 2047) << i;
        }
        else if (f < 15980.0)
        {
            EXPECT_LT (OutputSpectrum::binForPoint (i, 32000.0), 2047) << i;
        }
    }
}

TEST (OutputSpectrum, RingIsReadFromTheOldestSample)
{
    // An impulse at the newest sample but 2,047 sits at the window's centre (value 1), so its
    // magnitude is 1 in every bin; read from the wrong place it would be scaled by the window.
    auto ring = std::make_unique<Ring>();
    const int writePos = 1000;
    ring->samples[(writePos + N / 2) % N] = 1.0f;

    OutputSpectrum s;
    s.analyse (ring->samples, writePos);
    for (int k = 0; k < OutputSpectrum::usedBins; ++k)
        ASSERT_NEAR (s.smoothedSpectrum[(size_t) k], 0.25f / N, 1e-10f) << k;
}

TEST (OutputSpectrum, SteadySineAtABinCentreSettlesNearMinus13Point6Db)
{
    auto ring = std::make_unique<Ring>();
    ring->fill (sineAtBinCentre);

    OutputSpectrum s;
    for (int tick = 0; tick < 80; ++tick)
        s.analyse (ring->samples, tick * 37 % N); // a sine centred on a bin looks the same from any start

    const auto points = s.readPoints (48000.0);
    EXPECT_NEAR (s.smoothedSpectrum[(size_t) bin], 0.21f, 0.001f);
    EXPECT_NEAR (points.db[(size_t) point], -13.6, 0.05);
    EXPECT_EQ (points.db[(size_t) point] * 10.0, std::round (points.db[(size_t) point] * 10.0));
    EXPECT_NEAR (points.peak, 20.0 * std::log10 (0.21), 0.05);
    EXPECT_GE (points.peak, points.db[(size_t) point] - 0.05);
}

TEST (OutputSpectrum, SilenceAfterSoundFallsByAbout2Point5DbPerTickBelowMinus200)
{
    auto ring = std::make_unique<Ring>();
    ring->fill (sineAtBinCentre);

    OutputSpectrum s;
    for (int tick = 0; tick < 40; ++tick)
        s.analyse (ring->samples, 0);

    ring->fill ([] (int) { return 0.0f; });
    double previous = s.readPoints (48000.0).db[(size_t) point];

    for (int tick = 0; tick < 400; ++tick)
    {
        s.analyse (ring->samples, 0);
        const auto points = s.readPoints (48000.0);
        const double db = points.db[(size_t) point];

        // 20 log10 0.75 per tick, give or take the one-decimal rounding, while the value is normal.
        if (s.smoothedSpectrum[(size_t) bin] >= std::numeric_limits<float>::min())
        {
            ASSERT_NEAR (db - previous, -2.499, 0.11) << "tick " << tick;
        }
        ASSERT_GE (points.peak, -200.0) << "tick " << tick;
        previous = db;
    }

    // Tiny positive magnitudes keep their true level. With gradual underflow the smoothing settles
    // on the smallest single-precision values instead of reaching 0.
    EXPECT_LT (previous, -700.0);
    EXPECT_GE (previous, -897.1);
    EXPECT_EQ (s.readPoints (48000.0).peak, -200.0);
}

TEST (OutputSpectrum, OnlyAWholeRingOfSilenceIsTakenAsSilence)
{
    // A lone sample anywhere, after the ring has wrapped too, is a click the transform must see: its
    // magnitude is the sample times the window there, in every bin. Zeros of either sign are silence,
    // whose transform is all zeros, so the smoothing only scales down what it held.
    const int writePos = 3000;
    struct Case
    {
        const char* name;
        int offset; // from the oldest sample; -1 for none
        float value;
    };
    const Case cases[] = {
        { "silence", -1, 0.0f },
        { "negative zeros", -1, -0.0f },
        { "a click next to the oldest sample", 1, 0.5f },
        { "a click at the centre", N / 2, -0.5f },
        { "a click at the newest sample", N - 1, 0.5f },
        { "a click just before the ring wraps", N - 1 - writePos, 0.5f },
    };

    for (const auto& c : cases)
    {
        auto ring = std::make_unique<Ring>();
        ring->fill (sineAtBinCentre);
        OutputSpectrum s;
        s.analyse (ring->samples, writePos);
        const auto before = s.smoothedSpectrum;

        ring->fill ([&] (int) { return c.offset < 0 ? c.value : 0.0f; });
        if (c.offset >= 0)
            ring->samples[(writePos + c.offset) % N] = c.value;
        s.analyse (ring->samples, writePos);

        const float click = c.offset < 0 ? 0.0f : std::abs (c.value) * s.fftWindow[(size_t) c.offset];
        for (int k = 0; k < OutputSpectrum::usedBins; ++k)
        {
            ASSERT_NEAR (s.fftData[(size_t) k], click, click * 1e-3f) << c.name << ", bin " << k;
            if (c.offset < 0)
            {
                ASSERT_EQ (s.smoothedSpectrum[(size_t) k], before[(size_t) k] * 0.75f) << c.name << ", bin " << k;
            }
        }
    }
}

TEST (OutputSpectrum, MagnitudesWithoutALevelReadMinus200)
{
    OutputSpectrum s;

    struct Case
    {
        const char* name;
        float magnitude;
        double db;
    };
    const Case cases[] = {
        { "zero", 0.0f, -200.0 },
        { "not a number", std::numeric_limits<float>::quiet_NaN(), -200.0 },
        { "negative", -1.0f, -200.0 },
        { "one", 1.0f, 0.0 },
        { "tiny", 1.0e-20f, -400.0 },
        { "rounded to one decimal", 0.5f, -6.0 }, // -6.0206
    };

    for (const auto& c : cases)
    {
        std::fill (s.smoothedSpectrum.begin(), s.smoothedSpectrum.end(), 0.0f);
        s.smoothedSpectrum[(size_t) bin] = c.magnitude;
        const auto points = s.readPoints (48000.0);
        EXPECT_EQ (points.db[(size_t) point], c.db) << c.name;
        EXPECT_EQ (points.peak, c.db > -200.0 ? (double) (20.0f * std::log10 (c.magnitude)) : -200.0) << c.name;
    }
}
