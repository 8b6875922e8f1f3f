#include "FuzzCommon.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

// Only in the sanitizers' runtimes, so only there to be called.
extern "C" void __sanitizer_set_death_callback (void (*callback)()) __attribute__ ((weak));

// Every run stops at the first undefined behaviour, except where JUCE's own is known and harmless.
extern "C" const char* __ubsan_default_options();
extern "C" const char* __ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1:suppressions=" QUELTO_FUZZ_DIR "/ubsan.supp";
}

namespace qfuzz
{
namespace
{
juce::File& home()
{
    static juce::File folder;
    return folder;
}

void removeHome() { home().deleteRecursively(); }

constexpr double preparedRate = 48000.0;
constexpr int preparedBlock = 512;

// The state that the constructor leaves and that every input starts from, and what prepare() then
// makes of the engine, body and output stage.
struct Reused
{
    std::unique_ptr<QueltoProcessor> processor;
    std::unique_ptr<PageBridge> bridge;
    juce::ValueTree state;
    juce::MemoryBlock savedState;
    quelto::TemplateParams templateParams;
    quelto::ModeTemplate firstTemplate;
    quelto::ModalSynth preparedSynth;
    quelto::BodyResonator preparedBody;
    quelto::OutputStage preparedOutputStage;
    // In the order of paramDescs(): looked up by id once, not by every check.
    std::vector<juce::RangedAudioParameter*> parameters;
};

// Never destroyed by the exit handlers, which libFuzzer ends with: they would run after the
// processor's own statics have gone. The replay discards it before JUCE shuts down.
Reused& reused()
{
    static auto* r = new Reused();
    return *r;
}

void makeProcessor (Reused& r)
{
    r.processor = std::make_unique<QueltoProcessor>();
    auto& p = *r.processor;
    p.stopThread (4000);
    // What the worker's first pass does, if it ran before it was stopped.
    p.updateTemplate();
    r.state = p.valueTreeState.copyState();
    p.getStateInformation (r.savedState);
    r.templateParams = p.lastTemplateParams;
    r.firstTemplate = p.pendingTemplate;
    for (const auto& row : paramDescs())
    {
        r.parameters.push_back (p.valueTreeState.getParameter (row.id));
        check (r.parameters.back() != nullptr, "a parameter is missing");
    }

    prepare (p, preparedRate, preparedBlock);
    r.preparedSynth = p.synth;
    r.preparedBody = p.bodyResonator;
    r.preparedOutputStage = p.outputStage;
}

// Everything an input can change, as the constructor and the worker's first pass left it. The hall's
// members are left out: only the worker's room step, which no target runs, changes them, and the
// output stage runs no hall without it.
void putBack (Reused& r, bool preparedCopiesFollow)
{
    auto& p = *r.processor;
    p.valueTreeState.replaceState (r.state.createCopy());
    p.currentMaterial = 0;
    p.currentPreset = 0;
    p.advanced = false;
    // What a new one reads from a home without a user-preset file (the target that writes one has the
    // processor read it again).
    p.userPresets.clear();
    p.pendingProgram = -1;
    p.uiFifo.reset();

    {
        const juce::SpinLock::ScopedLockType lock (p.templateLock);
        p.pendingTemplate = r.firstTemplate;
        p.templateReady = true;
    }
    p.lastTemplateParams = r.templateParams;
    p.lastTemplateValid = true;
    // Its Bessel zeros are those of the orders it met first, so what it builds depends on them.
    p.shapeLibrary = quelto::ShapeLib();

    // The prepared copies replace these when they follow: made twice, they would be made for nothing.
    if (! preparedCopiesFollow)
    {
        p.synth = quelto::ModalSynth();
        p.bodyResonator = quelto::BodyResonator();
        p.outputStage = quelto::OutputStage();
    }
    p.workerSampleRate = 0.0;
    p.blockSize = 0;

    p.activeVoices = 0;
    p.activeModes = 0;
    for (auto& word : p.heldNotes)
        word = 0;
    p.modWheel = 0.0f;
    p.pitchBend = 0.0f;
    p.sustainDown = false;
    for (auto& sample : p.scopeRing)
        sample = 0.0f;
    p.scopeWritePos = 0;
}

// What prepare() at the prepared rate and block does after putBack(), without the convolution's new
// engine: the output stage runs no hall in these targets.
void putBackPrepared (Reused& r)
{
    auto& p = *r.processor;
    p.blockSize = preparedBlock;
    for (auto* scratch : { &p.voiceL, &p.voiceR, &p.bodyL, &p.bodyR })
        scratch->assign ((size_t) preparedBlock, 0.0);
    p.mixBuffer.setSize (2, preparedBlock);
    p.roomBuffer.setSize (2, preparedBlock);
    p.synth = r.preparedSynth;
    p.bodyResonator = r.preparedBody;
    p.outputStage = r.preparedOutputStage;
    p.workerSampleRate = preparedRate;
}

uint64_t& digestValue()
{
    static uint64_t value = 0;
    return value;
}
} // namespace

bool digesting = false;

void record (const void* data, size_t size)
{
    if (! digesting)
        return;
    // FNV-1a
    auto& h = digestValue();
    for (size_t i = 0; i < size; ++i)
        h = (h ^ static_cast<const uint8_t*> (data)[i]) * 0x100000001b3ull;
}

uint64_t digest() { return digestValue(); }

bool preparedFromCopy = true;

namespace
{
enum class Kind
{
    none,
    plain,
    prepared
};

// What the processor was put back as after the last input, and what the input in progress asked for.
Kind putBackAs = Kind::none;
Kind inUseAs = Kind::none;

void putBackAsNew (Kind kind)
{
    auto& r = reused();
    if (r.processor == nullptr)
        makeProcessor (r);
    const bool fromCopy = kind == Kind::prepared && preparedFromCopy;
    putBack (r, fromCopy);
    if (kind == Kind::prepared)
    {
        if (fromCopy)
            putBackPrepared (r);
        else
            prepare (*r.processor, preparedRate, preparedBlock);
    }
}

QueltoProcessor& fresh (Kind kind)
{
    if (putBackAs != kind)
        putBackAsNew (kind);
    putBackAs = Kind::none;
    inUseAs = kind;
    digestValue() = 0xcbf29ce484222325ull;
    return *reused().processor;
}
} // namespace

QueltoProcessor& freshProcessor() { return fresh (Kind::plain); }

QueltoProcessor& freshPreparedProcessor() { return fresh (Kind::prepared); }

void inputDone()
{
    if (inUseAs == Kind::none)
        return;
    putBackAs = std::exchange (inUseAs, Kind::none);
    putBackAsNew (putBackAs);
    if (auto& bridge = reused().bridge)
        bridge->emit = nullptr;
}

juce::MemoryBlock freshState() { return reused().savedState; }

PageBridge& freshBridge (std::function<void (const juce::var&)> emit)
{
    auto& r = reused();
    if (r.bridge == nullptr)
        r.bridge = std::make_unique<PageBridge> (*r.processor, nullptr);
    auto& b = *r.bridge;
    b.emit = std::move (emit);
    b.pageReady = false;
    b.seenStateCounter = 0;
    std::fill (b.spectrum.smoothedSpectrum.begin(), b.spectrum.smoothedSpectrum.end(), 0.0f);
    return b;
}

void discardProcessor()
{
    auto& r = reused();
    putBackAs = inUseAs = Kind::none;
    r.bridge.reset();
    r = Reused();
}

void initialise()
{
    static bool done = false;
    if (done)
        return;
    done = true;

    // Named uniquely: workers of one run start together, and a shared file would mix their presets.
    home() = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("quelto-fuzz-home-" + juce::Uuid().toString());
    home().createDirectory();
    setenv ("HOME", home().getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_CONFIG_HOME", home().getChildFile (".config").getFullPathName().toRawUTF8(), 1);
    // A run ends at exit, or at a finding, which a sanitizer reports before it ends the process
    // (libFuzzer puts its own callback in place of this one, and its runs keep their homes in a
    // folder of their own that scripts/fuzz removes).
    std::atexit (removeHome);
    if (__sanitizer_set_death_callback != nullptr)
        __sanitizer_set_death_callback (removeHome);
}

void fail (const char* what)
{
    std::fprintf (stderr, "quelto fuzz: %s\n", what);
    std::fflush (stderr);
    // abort() skips the exit handlers.
    removeHome();
    std::abort();
}

void prepare (QueltoProcessor& p, double sampleRate, int announcedBlock)
{
    p.prepareToPlay (sampleRate, announcedBlock);
    p.updateTemplate();
}

void checkParameters (QueltoProcessor& p)
{
    const auto& parameters = reused().parameters;
    for (size_t i = 0; i < parameters.size(); ++i)
    {
        const auto& range = parameters[i]->getNormalisableRange();
        const float r = p.raw ((int) i);
        check (std::isfinite (r) && r >= range.start && r <= range.end, "a parameter is outside its range");
        const float n = parameters[i]->getValue();
        check (std::isfinite (n) && n >= 0.0f && n <= 1.0f, "a parameter's normalised value is outside 0..1");
    }
}

void checkStateReadable (QueltoProcessor& p)
{
    juce::MemoryBlock saved;
    p.getStateInformation (saved);
    record (saved.getData(), saved.getSize());
    checkStateReadable (p, saved);
}

namespace
{
// As JUCE's parameter tree compares them: it takes no change of a value smaller than a double's
// epsilon, so a parameter set that close to the value saved before (1e-28 after 0) saves that value.
bool sameSavedValue (float a, float b)
{
    return juce::exactlyEqual (a, b) || std::abs ((double) a - (double) b) < std::numeric_limits<double>::epsilon();
}
} // namespace

void checkStateReadable (QueltoProcessor& p, const juce::MemoryBlock& saved)
{
    // Compared by value: a restored value outside its range is saved as it was read until the
    // parameter next changes, so the bytes may differ while the state is the same.
    float values[numParams];
    for (int i = 0; i < numParams; ++i)
        values[i] = p.raw (i);
    const int material = p.currentMaterial, preset = p.currentPreset;
    const bool advanced = p.advanced;

    // A saved state that is no readable state block is not taken back either.
    const int counter = p.stateCounter;
    p.setStateInformation (saved.getData(), (int) saved.getSize());
    check (p.stateCounter != counter, "the processor's own state was not taken back");
    for (int i = 0; i < numParams; ++i)
        check (sameSavedValue (p.raw (i), values[i]), "a parameter changes when its state is saved and restored");
    check (p.currentMaterial == material && p.currentPreset == preset && p.advanced == advanced, "the preset or the view changes when the state is saved and restored");
}

void processAndCheck (QueltoProcessor& p, int numSamples, juce::MidiBuffer& midi)
{
    // Kept from block to block: a new one for each costs the allocator more than most blocks cost.
    static juce::AudioBuffer<float> buffer;
    buffer.setSize (2, numSamples, false, false, true);
    // Whatever the host left in its buffer must not come out.
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (c), std::nanf (""), numSamples);

    p.processBlock (buffer, midi);

    for (int c = 0; c < 2; ++c)
    {
        const float* samples = buffer.getReadPointer (c);
        record (samples, sizeof (float) * (size_t) numSamples);
        for (int i = 0; i < numSamples; ++i)
            check (std::isfinite (samples[i]) && std::abs (samples[i]) <= 1.0f + 1e-6f, "an output sample is not finite or beyond full scale");
    }
}

const juce::File& userPresetFile()
{
    // Where the processor keeps it, found once: JUCE reads the user's folder settings on every lookup.
    static const juce::File file = [] {
        const auto f = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("Quelto").getChildFile ("UserPresets.json");
        f.getParentDirectory().createDirectory();
        return f;
    }();
    return file;
}
} // namespace qfuzz
