#pragma once

#include "processor/QueltoProcessor.h"

#include <ostream>
#include <random>
#include <string>

// Sanitized and debug builds run a small fraction of the release run's audio.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || ! defined(NDEBUG)
 #define QUELTO_SLOW_BUILD 1
#elif defined(__has_feature)
 #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  #define QUELTO_SLOW_BUILD 1
 #endif
#endif
#ifndef QUELTO_SLOW_BUILD
 #define QUELTO_SLOW_BUILD 0
#endif

// What the stress and long runs share: random host input (MIDI, automation, sessions, page
// messages) and the checks of what comes out and of what the engine carries from block to block.
namespace stress
{
using Random = std::mt19937;

int below (Random& rng, int n); // 0 .. n - 1
double uniform (Random& rng, double low, double high);
bool chance (Random& rng, double probability);

// A normalised value as a host writes it: at or just inside an end of the range a third of the time.
float hostValue (Random& rng);

// One gesture on parameter index, as a host's automation lane writes it: begin, a few values, end.
void automate (QueltoProcessor& p, int index, Random& rng);

struct Session
{
    double rate;
    int announced;
};

// A sample rate from 22.05 to 192 kHz and an announced block of 16 to 8192.
Session randomSession (Random& rng);

// Empty now and then, longer than announced now and then, otherwise up to the announced size.
int randomBlockLength (Random& rng, int announced);
constexpr int longestBlock (int announced) { return 2 * announced + 37; }

// The calls that processBlock made to the heap and to locks, summed over blocks; counted only where
// the counting harness can replace those functions (QUELTO_COUNT_CALLS).
struct Calls
{
    long allocations = 0, releases = 0, locks = 0;
    bool none() const { return allocations == 0 && releases == 0 && locks == 0; }
};
std::ostream& operator<< (std::ostream& out, const Calls& calls);

// One block as a host hands it over: the buffer full of NaN (none of it may come out), the MIDI as
// given; what processBlock calls is added to calls.
void processBlock (QueltoProcessor& p, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, Calls& calls);

// numEvents events on all 16 channels over a block of numSamples: notes, bend, CC 1, CC 64,
// CC 120 and 123, program changes.
void addRandomMidi (juce::MidiBuffer& midi, Random& rng, int numSamples, int numEvents);

// A message of any type the page sends (and a few it does not), values outside their ranges among
// them; "saveUser" and "delUser" keep the user list short.
juce::var randomPageMessage (Random& rng, int numUserPresets, int numMaterials);

// Empty when every sample is finite and within the soft clipper's full scale; otherwise the first
// one that is not.
std::string badOutput (const juce::AudioBuffer<float>& buffer);

// Empty when every value the voices, the body and the output stage carry into the next block is
// finite and not subnormal; otherwise the first one that is not.
std::string badCarriedValue (const QueltoProcessor& p);

// Whether every number in a message of the editor is finite.
bool allFinite (const juce::var& message);
} // namespace stress
