#pragma once

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <vector>

// The output spectrum of the status tick: a windowed 4,096-point transform of the processor's
// display ring, smoothed from tick to tick and read at 256 log-spaced points from 20 Hz to 20 kHz.
class OutputSpectrum
{
public:
    static constexpr int fftOrder = 12;
    static constexpr int fftSize = 1 << fftOrder;
    static constexpr int usedBins = fftSize / 2;
    static constexpr int numPoints = 256;
    static constexpr double silentDb = -200.0;

    struct Points
    {
        std::array<double, numPoints> db {}; // one decimal
        double peak = silentDb;              // before the rounding

        bool operator== (const Points&) const = default;
    };

    OutputSpectrum();

    // One tick's analysis of the ring, oldest sample at writePos; the ring may be written meanwhile.
    void analyse (const std::atomic<float>* ring, int writePos) noexcept;

    Points readPoints (double sampleRate) const;

    // The smoothed bin that point i reads at this sample rate (0 while it is not yet known).
    static int binForPoint (int i, double sampleRate) noexcept;

    juce::dsp::FFT fft { fftOrder };
    std::vector<float> fftData = std::vector<float> (2 * fftSize, 0.0f);
    std::vector<float> fftWindow = std::vector<float> (fftSize, 0.0f);
    std::vector<float> smoothedSpectrum = std::vector<float> (usedBins, 0.0f);
};
