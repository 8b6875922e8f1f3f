#pragma once

#include <cstdint>

namespace quelto
{

// One band-pass filter of the bank: coefficients shared by both channels, state per channel.
struct BodyBand
{
    double b0 = 0.0, b1 = 0.0, b2 = 0.0;
    double a1 = 0.0, a2 = 0.0;
    double gain = 0.0;
    double z1L = 0.0, z1R = 0.0;
    double z2L = 0.0, z2R = 0.0;
};

// The resonances of a sounding body, one bank shared by all voices. Fixed storage: redesigning
// it on the audio thread allocates nothing.
class BodyResonator
{
public:
    static constexpr int maxBands = 32;

    // Designs the bank for a bodyTable row and resets the state of every band it designs.
    // An index outside 1..6 leaves the bank empty but is still remembered in currentBody.
    void configureBody (int bodyIndex, double sampleRate) noexcept;

    // Adds the bank's response to inL/inR into outL/outR (which the caller has cleared).
    void process (const double* inL, const double* inR, double* outL, double* outR, int numSamples) noexcept;

    BodyBand bands[maxBands] = {};
    int32_t count = 0;
    int32_t currentBody = -1;
};

} // namespace quelto
