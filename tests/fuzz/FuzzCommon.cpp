#include "FuzzCommon.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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
} // namespace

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
    std::atexit (removeHome);
}

void fail (const char* what)
{
    std::fprintf (stderr, "quelto fuzz: %s\n", what);
    std::fflush (stderr);
    std::abort();
}

std::unique_ptr<QueltoProcessor> quietProcessor()
{
    auto p = std::make_unique<QueltoProcessor>();
    p->stopThread (4000);
    return p;
}

void prepare (QueltoProcessor& p, double sampleRate, int announcedBlock)
{
    p.prepareToPlay (sampleRate, announcedBlock);
    p.updateTemplate();
}

void checkParameters (QueltoProcessor& p)
{
    const auto& descs = paramDescs();
    for (size_t i = 0; i < descs.size(); ++i)
    {
        auto* parameter = p.valueTreeState.getParameter (descs[i].id);
        check (parameter != nullptr, "a parameter is missing");
        const auto& range = parameter->getNormalisableRange();
        const float r = p.raw ((int) i);
        check (std::isfinite (r) && r >= range.start && r <= range.end, "a parameter is outside its range");
        const float n = parameter->getValue();
        check (std::isfinite (n) && n >= 0.0f && n <= 1.0f, "a parameter's normalised value is outside 0..1");
    }
}

void checkStateReadable (QueltoProcessor& p)
{
    juce::MemoryBlock saved;
    p.getStateInformation (saved);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
    check (xml != nullptr, "the saved state is no state block");

    // Compared by value: a restored value outside its range is saved as it was read until the
    // parameter next changes, so the bytes may differ while the state is the same.
    std::vector<float> values;
    for (int i = 0; i < numParams; ++i)
        values.push_back (p.raw (i));
    const int material = p.currentMaterial, preset = p.currentPreset;
    const bool advanced = p.advanced;

    const int counter = p.stateCounter;
    p.setStateInformation (saved.getData(), (int) saved.getSize());
    check (p.stateCounter != counter, "the processor's own state was not taken back");
    for (int i = 0; i < numParams; ++i)
        check (juce::exactlyEqual (p.raw (i), values[(size_t) i]), "a parameter changes when its state is saved and restored");
    check (p.currentMaterial == material && p.currentPreset == preset && p.advanced == advanced, "the preset or the view changes when the state is saved and restored");
}

void processAndCheck (QueltoProcessor& p, int numSamples, juce::MidiBuffer& midi)
{
    juce::AudioBuffer<float> buffer (2, numSamples);
    // Whatever the host left in its buffer must not come out.
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (c), std::nanf (""), numSamples);

    p.processBlock (buffer, midi);

    for (int c = 0; c < 2; ++c)
    {
        const float* samples = buffer.getReadPointer (c);
        for (int i = 0; i < numSamples; ++i)
            check (std::isfinite (samples[i]) && std::abs (samples[i]) <= 1.0f + 1e-6f, "an output sample is not finite or beyond full scale");
    }
}

juce::File userPresetFile()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("Quelto").getChildFile ("UserPresets.json");
}
} // namespace qfuzz
