#include "editor/OutputSpectrum.h"

#include <cmath>

OutputSpectrum::OutputSpectrum()
{
    // Periodic Blackman window (denominator fftSize), so that w[fftSize / 2] is exactly 1.
    for (int j = 0; j < fftSize; ++j)
    {
        const double x = 2.0 * juce::MathConstants<double>::pi * j / fftSize;
        fftWindow[(size_t) j] = (float) ((0.42 - 0.5 * std::cos (x)) + 0.08 * std::cos (2.0 * x));
    }
}

void OutputSpectrum::analyse (const std::atomic<float>* ring, int writePos) noexcept
{
    bool silent = true;
    for (int k = 0; k < fftSize; ++k)
    {
        const float sample = ring[(writePos + k) % fftSize].load (std::memory_order_relaxed);
        silent = silent && juce::exactlyEqual (sample, 0.0f);
        fftData[(size_t) k] = sample * fftWindow[(size_t) k];
    }

    // The transform of silence is all zeros, which is what the smoothing gets without it: an open
    // editor mostly looks at silence, 30 times a second.
    if (silent)
        std::fill (fftData.begin(), fftData.end(), 0.0f);
    else
    {
        std::fill (fftData.begin() + fftSize, fftData.end(), 0.0f);
        fft.performFrequencyOnlyForwardTransform (fftData.data(), false);
    }

    for (int k = 0; k < usedBins; ++k)
        smoothedSpectrum[(size_t) k] = smoothedSpectrum[(size_t) k] * 0.75f + (fftData[(size_t) k] * 0.25f) * (1.0f / (float) fftSize);
}

int OutputSpectrum::binForPoint (int i, double sampleRate) noexcept
{
    const double binWidth = sampleRate > 0.0 ? sampleRate / fftSize : 48000.0 / fftSize;
    // ln 1000 and ln 20: 20 Hz at the first point, 20 kHz at the last.
    const double f = std::exp (i * 6.907755278982137 / (numPoints - 1) + 2.995732273553991);
    return (int) std::min<long> (std::lround (f / binWidth), usedBins - 1);
}

OutputSpectrum::Points OutputSpectrum::readPoints (double sampleRate) const
{
    Points points;

    for (int i = 0; i < numPoints; ++i)
    {
        const float s = smoothedSpectrum[(size_t) binForPoint (i, sampleRate)];
        // A magnitude that is 0 or not a number has no level; "s > 0" is false for NaN as well.
        const double db = s > 0.0f ? (double) (20.0f * std::log10 (s)) : silentDb;
        points.db[(size_t) i] = (double) std::lround (db * 10.0) / 10.0;
        points.peak = std::max (points.peak, db);
    }

    return points;
}
