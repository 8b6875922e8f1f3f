#pragma once

#include "shapes/ShapeTypes.h"

#include <cmath>
#include <cstdint>

namespace quelto
{

// The order of the "exc" choices.
enum class ExciterType : int32_t
{
    mallet = 0,
    pluck = 1,
    bounce = 2,
    bow = 3,
    rub = 4,
    scrape = 5
};

// The order of the "mod" choices.
enum class ModTarget : int32_t
{
    vibrato = 0,
    damp = 1,
    stretch = 2,
    excite = 3
};

// The engine's per-block parameter snapshot, in the parameters' own units.
struct SynthParams
{
    double octave = 0.0;
    double decay = 2.0;
    double hf = 0.8;
    double grain = 3.0;
    double release = 0.3;
    double glide = 0.0;
    double hard = 0.5;
    double swell = 0.3;
    double width = 0.6;
    double bendRange = 2.0;
    int32_t exciter = 0;
    int32_t modTarget = 0;
    bool bendStretch = false;
};

// The voice engine: 32 voices of up to 72 modal resonators, each driven by one of six exciters.
// Audio thread only; nothing here allocates, locks or waits.
class ModalSynth
{
public:
    static constexpr int numVoices = 32;
    static constexpr int maxChunk = 128;

    struct Exciter
    {
        int32_t type = 0;
        int64_t elapsed = 0;
        int32_t pulseLength = 0;
        double noiseAmount = 0.0;
        bool gate = false;
        double env = 0.0;
        double attackCoef = 0.0;
        double lowpassState = 0.0;
        double lowpassCoef = 0.0;
        double phase = 0.0;
        double hitRate = 0.0;
        double hitPos = 0.0;
        double hitAmp = 0.0;
        double interval = 0.0;
        double nextHit = 0.0;
        bool done = false;
    };

    // Default-constructed, a Voice is the idle record.
    struct Voice
    {
        double re[MAX_MODES] = {};
        double im[MAX_MODES] = {};
        double coefRe[MAX_MODES] = {};
        double coefIm[MAX_MODES] = {};
        double gain[MAX_MODES] = {};
        double amp[MAX_MODES] = {};
        double decayRate[MAX_MODES] = {};
        double baseDecayRate[MAX_MODES] = {};
        double ratio[MAX_MODES] = {};
        double logRatio[MAX_MODES] = {};
        int32_t templateIndex[MAX_MODES] = {};
        int32_t modeCount = 0;
        int32_t note = -1;
        bool active = false;
        bool keyHeld = false;
        bool sustained = false;
        bool contact = false;
        uint64_t age = 0;
        double level = 0.0;
        uint64_t generation = ~uint64_t (0); // never equals a real generation
        double lastPitch = 0.0;
        double lastStretch = 0.0;
        double lastDamp = 0.0;
        bool coefValid = false;
        // exp (decayRate * lastDamp) of each mode, kept so that a change of pitch alone (vibrato, glide)
        // does not recompute it; valid while coefValid is.
        double radius[MAX_MODES] = {};
        double f0 = 0.0;
        double w0 = 0.0;
        double glide = 0.0;
        double glideEnv = 0.0;
        double releaseAmount = 0.0;
        double panL = 0.0;
        double panR = 0.0;
        Exciter ex;
    };

    // Where resonateVoices (below) left one voice's buses: the even modes' sum at a, the odd ones' at b.
    struct BusView
    {
        const double* a = nullptr;
        const double* b = nullptr;
    };

    // --- called by the processor ---
    void prepare (double newSampleRate) noexcept;
    void adoptTemplate (const ModeTemplate& t) noexcept;
    void noteOn (int note, double velocity) noexcept;
    void noteOff (int note) noexcept;
    void setSustain (bool down) noexcept;
    void setPitchBend (double b) noexcept;
    void setModWheel (double w) noexcept;
    void allNotesOff() noexcept;
    // Overwrites left[0..count-1] and right[0..count-1]; count 1..128.
    void renderChunk (double* left, double* right, int count) noexcept;

    // --- internal steps, public so that tests can reach them ---
    Voice& allocVoice() noexcept;
    void setupExciter (Voice& v, double velocity) noexcept;
    void setGains (Voice& v, double velocity) noexcept;
    void release (Voice& v) noexcept;
    void renderVoice (Voice& v, double* left, double* right, int count) noexcept;
    bool fillExciter (Voice& v, int count) noexcept;
    void updateCoefficients (Voice& v) noexcept;
    void renderVoicesTogether (double* left, double* right, int count) noexcept;
    void pruneVoice (Voice& v) noexcept;
    bool fillExciterInto (Voice& v, int count, double* out) noexcept;
    // What a continuous exciter's chunk starts from: its envelope's target, the bow's phase step per
    // sample, the rub's divisor and the scrape's chance of a hit per sample.
    struct ContinuousStart
    {
        double target, inc, rubDiv, hitChance;
    };
    ContinuousStart continuousStart (const Voice& v) const noexcept;

    // The builds of the resonator loop. plain is the one-mode-at-a-time form of the recursion that every
    // other build must match bit for bit; the others are the same arithmetic laid out for the vector
    // units, compiled for the baseline processor, for AVX2 and for AVX-512.
    enum class Resonators : int32_t
    {
        plain,
        baseline,
        avx2,
        avx512
    };
    static bool canRun (Resonators r) noexcept;
    // The widest build this processor runs.
    static Resonators fastestResonators() noexcept;
    static const char* nameOf (Resonators r) noexcept;

    // Runs every live mode of v over count samples (fed by exc when drive is set) and writes the even
    // modes' sum to busA and the odd modes' sum to busB, with build r (one that cannot run here runs
    // the baseline).
    static void resonate (Voice& v, const double* exc, bool drive, double* busA, double* busB, int count,
                          Resonators r) noexcept;
    static void resonatePlain (Voice& v, const double* exc, bool drive, double* busA, double* busB, int count) noexcept;

    // resonate for n voices at once (n up to numVoices; voice j fed by exc[j] when drive[j]): voices of
    // similar mode counts share the vector lanes, one voice per lane. out[j] tells where voice j's
    // buses are; they stay valid until the next call.
    void resonateVoices (Voice* const* vs, const double* const* exc, const bool* drive, int n, int count,
                         Resonators r, BusView* out) noexcept;

    uint32_t rngState = 42;
    SynthParams blockParams;
    int32_t renderedVoices = 0;
    int32_t renderedModes = 0;
    double sampleRate = 48000.0;
    double releaseCoef = 1.0 - std::exp (-1.0 / (0.04 * 48000.0)); // a continuous exciter's envelope after release
    Voice voices[numVoices];
    ModeTemplate activeTemplate;
    bool templatePresent = false;
    uint64_t templateGeneration = 0;
    double bend = 0.0;
    double wheel = 0.0;
    bool sustain = false;
    double vibratoPhase = 0.0;
    uint64_t ageCounter = 0;
    double excBuffer[maxChunk] = {};
    double busA[maxChunk] = {};
    double busB[maxChunk] = {};
    double pitchFactor = 1.0;
    double stretchFactor = 1.0;
    double dampFactor = 1.0;
    double vibratoDepth = 0.0;
    double vibratoSin = 0.0;
    double glideDecay = 1.0;

    // The build renderChunk and renderVoice use; tests and benchmarks pick others to compare them.
    Resonators resonators = fastestResonators();

    // Scratch of renderChunk and resonateVoices: one group of voices laid out mode by mode and sample by
    // sample with one lane per voice, every rendered voice's buses and exciter signal, and the
    // continuous exciters' signals laid out lane by lane.
    static constexpr int maxLanes = 8;
    struct Scratch
    {
        alignas (64) double re[MAX_MODES * maxLanes];
        alignas (64) double im[MAX_MODES * maxLanes];
        alignas (64) double coefRe[MAX_MODES * maxLanes];
        alignas (64) double coefIm[MAX_MODES * maxLanes];
        alignas (64) double gain[MAX_MODES * maxLanes];
        alignas (64) double exc[maxChunk * maxLanes];
        alignas (64) double groupBusA[maxChunk * maxLanes];
        alignas (64) double groupBusB[maxChunk * maxLanes];
        alignas (64) double bus[numVoices * 2 * maxChunk];
        alignas (64) double voiceExc[numVoices][maxChunk];
        alignas (64) double exciterIn[maxChunk * maxLanes];
        alignas (64) double exciterOut[maxChunk * maxLanes];
        alignas (64) double sink[maxChunk]; // written in place of absent rows, never read
    };
    Scratch scratch {};
};

} // namespace quelto
