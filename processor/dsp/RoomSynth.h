#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace quelto
{

// One virtual room microphone: how its stereo impulse response is put together.
struct MicConfig
{
    int32_t seed;       // early-reflection placement
    double distance;    // metres; the direct sound arrives after distance / 343 s
    bool smear;         // direct sound as four taps instead of one
    double directE;     // energies per channel of the three parts, summing to 1
    double earlyE;
    double lateE;
    int32_t nEarly;     // early reflections per channel
    double earlyMin;    // seconds
    double earlyMax;
    double lateOnset;   // seconds
    double lateFade;    // time constant of the late tail's fade-in, seconds
    double stereo;      // share of per-channel noise in the late tail
    double extraDamp;   // added to the darkness before it is capped at 1
};

inline constexpr int numMics = 3;

// 2 m, audience and ambience, in the order of the "mic2m", "micAud" and "micAmb" levels.
inline constexpr MicConfig micConfigs[numMics] = {
    { 11, 2.0, false, 0.6, 0.25, 0.15, 10, 0.007, 0.035, 0.012, 0.01, 0.5, 0.0 },
    { 23, 10.0, true, 0.22, 0.2, 0.58, 18, 0.032, 0.11, 0.035, 0.025, 0.8, 0.0 },
    { 37, 25.0, false, 0.0, 0.0, 1.0, 0, 0.0, 0.0, 0.075, 0.045, 1.0, 0.12 },
};

// Noise seed of micConfigs row i is roomNoiseSeedBase + i.
inline constexpr int roomNoiseSeedBase = 1000;

// Uniform noise in [-1, 1) from 53 bits of two MT19937 outputs. Drawn by hand rather than through
// a std distribution, whose algorithm the standard leaves open, so every build hears the same hall.
class RoomNoise
{
public:
    explicit RoomNoise (int seed) : engine (uint32_t (seed)) {}

    double next() noexcept
    {
        const uint32_t f = uint32_t (engine());
        const uint32_t s = uint32_t (engine());
        const double u = (double (s) * 2097152.0 + double (f >> 11)) * (1.0 / 9007199254740992.0);
        return 2.0 * u - 1.0;
    }

private:
    std::mt19937 engine;
};

// Length in samples of the response of cfg for a hall decay of decaySeconds.
int roomIRLength (const MicConfig& cfg, double sampleRate, double decaySeconds) noexcept;

// Fills left and right (resized; old contents dropped) with one stereo response of cfg.
void synthesizeRoomIR (const MicConfig& cfg, double sampleRate, double decaySeconds, double darkness,
                       std::vector<float>& left, std::vector<float>& right, int noiseSeed);

// The responses of all micConfigs rows, each with its own noise seed, as the worker builds them.
void synthesizeRoomIRs (double sampleRate, double decaySeconds, double darkness, std::vector<float> (&left)[numMics],
                        std::vector<float> (&right)[numMics]);

// The parts of one channel before their energies are set, for tests that check the raw taps.
struct RoomIRParts
{
    std::vector<float> direct, early, late;
};

// Channel 0 and 1 of the unscaled parts, exactly as synthesizeRoomIR builds them.
void synthesizeRoomIRParts (const MicConfig& cfg, double sampleRate, double decaySeconds, double darkness,
                            int noiseSeed, RoomIRParts& left, RoomIRParts& right);

} // namespace quelto
