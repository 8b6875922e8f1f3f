#pragma once

#include "editor/PageBridge.h"
#include "processor/QueltoProcessor.h"

#include <cstddef>
#include <cstdint>
#include <functional>

// The fuzz entry functions, one per outside input. Each takes arbitrary bytes, drives the processor
// (and the page bridge) with them, checks what must hold whatever the input, and aborts with a
// message when it does not, so that libFuzzer and the replay program both see a crash.
namespace qfuzz
{
int stateBlock (const uint8_t* data, size_t size);
int userFile (const uint8_t* data, size_t size);
int pageMessages (const uint8_t* data, size_t size);
int midiStream (const uint8_t* data, size_t size);

// Once per process, with JUCE initialised: a home folder of its own, so that the user-preset file
// the targets write is never the real user's.
void initialise();

[[noreturn]] void fail (const char* what);
inline void check (bool condition, const char* what)
{
    if (! condition)
        fail (what);
}

// Runs f and fails when any exception leaves it: none may reach the host.
template <typename F>
void noThrow (F&& f)
{
    try
    {
        f();
    }
    catch (...)
    {
        fail ("an exception escaped");
    }
}

// The one processor of the process, in the state that a new one has: made once (making one costs far
// more than most inputs), with its worker stopped so that nothing changes it behind the target's back
// (the target runs the worker's steps itself where it needs them). Every entry function calls it
// first, so that an input gives the same result inside a long run as replayed on its own; what the
// input changed is put back by inputDone().
QueltoProcessor& freshProcessor();

// The same, and then prepared at 48 kHz for 512-sample blocks: what prepare() makes of a new
// processor, copied from the first one's (or with prepare() itself when `preparedFromCopy` is off,
// as the replay checks it).
QueltoProcessor& freshPreparedProcessor();
extern bool preparedFromCopy;

// After every input, by the caller of the entry function: the processor is put back now rather than
// when the next input asks for it, so that each input frees what it allocates. libFuzzer runs an
// input again, looking for a leak, whenever it leaves more allocated than it found.
void inputDone();

// The saved state of freshProcessor()'s processor.
juce::MemoryBlock freshState();

// The page bridge of the process, for freshProcessor()'s processor, as new (the page not ready yet),
// emitting through `emit`.
PageBridge& freshBridge (std::function<void (const juce::var&)> emit);

// The next freshProcessor() makes a new one: the replay checks with it that the reused one keeps
// nothing of the inputs before.
void discardProcessor();

// A digest of what the inputs since freshProcessor() did: every output block, saved state and
// message the targets record. Kept only while `digesting` is on (the replay's check).
extern bool digesting;
void record (const void* data, size_t size);
inline void record (const juce::String& text) { record (text.toRawUTF8(), text.getNumBytesAsUTF8()); }
uint64_t digest();

// Prepared at the rate, with the worker's first template adopted, ready to sound.
void prepare (QueltoProcessor& p, double sampleRate, int announcedBlock);

// Every parameter of the reused processor finite and inside its range.
void checkParameters (QueltoProcessor& p);

// The saved state is readable: restored into the processor again it gives the same values, preset
// and view. The second form takes the state that p has just saved.
void checkStateReadable (QueltoProcessor& p);
void checkStateReadable (QueltoProcessor& p, const juce::MemoryBlock& saved);

// Processes one block of numSamples with midi and checks every output sample is finite and
// within the soft clipper's full scale.
void processAndCheck (QueltoProcessor& p, int numSamples, juce::MidiBuffer& midi);

// The processor's user-preset file in the home of initialise(), its folder made.
const juce::File& userPresetFile();

// Reads the input front to back; past its end every read gives 0.
class Bytes
{
public:
    Bytes (const uint8_t* d, size_t n) : data (d), size (n) {}

    bool empty() const { return pos >= size; }
    size_t remaining() const { return empty() ? 0 : size - pos; }
    uint8_t u8() { return empty() ? 0 : data[pos++]; }
    uint16_t u16() { return (uint16_t) (u8() | (u8() << 8)); }
    uint32_t u32() { return (uint32_t) u16() | ((uint32_t) u16() << 16); }
    // Up to n bytes, fewer at the end of the input.
    const uint8_t* take (size_t n, size_t& got)
    {
        got = std::min (n, remaining());
        const auto* start = data + pos;
        pos += got;
        return start;
    }
    // Up to maxChars characters, each byte one of them: ASCII as it is, the others spread over the
    // characters beyond it (the page's text is always whole characters).
    juce::String text (size_t maxChars)
    {
        size_t got = 0;
        const auto* start = take (u8() % (maxChars + 1), got);
        juce::String result;
        for (size_t i = 0; i < got; ++i)
            result += juce::String::charToString (start[i] < 0x80 ? (juce::juce_wchar) start[i]
                                                  : start[i] == 0xff ? (juce::juce_wchar) 0x1f514
                                                                     : (juce::juce_wchar) (0xa0 + start[i] * 37));
        return result;
    }

private:
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
};
} // namespace qfuzz
