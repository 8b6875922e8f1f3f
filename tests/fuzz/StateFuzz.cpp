#include "FuzzCommon.h"

#include <cstring>
#include <limits>

// A saved state block from the host. Bytes that do not start as a state block are also tried as the
// XML text of one, so that the search reaches the document and not only the header check.
namespace qfuzz
{
namespace
{
juce::MemoryBlock asBlock (const uint8_t* text, size_t size)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    out.writeInt (0x21324356);
    out.writeInt ((int) size);
    out.write (text, size);
    out.writeByte (0);
    return block;
}

void restore (QueltoProcessor& p, const void* data, size_t size)
{
    juce::MemoryBlock before;
    p.getStateInformation (before);
    const int counter = p.stateCounter;

    noThrow ([&] { p.setStateInformation (data, (int) size); });

    juce::MemoryBlock after;
    p.getStateInformation (after);
    if (p.stateCounter != counter)
    {
        // Read only now: the processor has found the text readable.
        const auto xml = juce::AudioProcessor::getXmlFromBinary (data, (int) size);
        check (xml != nullptr && xml->hasTagName ("QueltoState"), "a block that is no state of ours was taken");
    }
    else
    {
        check (after == before, "a block that was not taken changed the state");
    }
    checkParameters (p);
}
} // namespace

int stateBlock (const uint8_t* data, size_t size)
{
    if (size > (size_t) std::numeric_limits<int>::max() - 9)
        return 0;

    auto p = quietProcessor();
    restore (*p, data, size);

    if (size < 4 || std::memcmp (data, "VC2!", 4) != 0)
    {
        const auto block = asBlock (data, size);
        restore (*p, block.getData(), block.getSize());
    }

    // What was restored must still play, and still save.
    prepare (*p, 48000.0, 512);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    processAndCheck (*p, 512, midi);
    midi.clear();
    processAndCheck (*p, 512, midi);

    checkStateReadable (*p);
    return 0;
}
} // namespace qfuzz
