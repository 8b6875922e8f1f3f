#include "FuzzCommon.h"

#include <juce_events/juce_events.h>

// One libFuzzer program per entry function; QUELTO_FUZZ_ENTRY names it.
extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // libFuzzer ends the process with exit(), so JUCE stays initialised to the end: never deleted, but
    // held by a static so that the leak checker sees it as reachable.
    static auto* juceInitialiser = new juce::ScopedJuceInitialiser_GUI();
    juce::ignoreUnused (juceInitialiser);
    qfuzz::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const int result = qfuzz::QUELTO_FUZZ_ENTRY (data, size);
    qfuzz::inputDone();
    return result;
}
