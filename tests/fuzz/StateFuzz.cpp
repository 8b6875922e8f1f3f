#include "FuzzCommon.h"

#include <cstring>
#include <limits>

// A saved state block from the host, restored into a prepared processor as when the user loads a
// session or a sound while the host plays. Bytes that do not start as a state block are also tried
// as the XML text of one, so that the search reaches the document and not only the header check.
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

// Restores the block into p, whose saved state is `before`, and leaves p's saved state in it.
void restore (QueltoProcessor& p, const void* data, size_t size, juce::MemoryBlock& before)
{
    const int counter = p.stateCounter;

    noThrow ([&] { p.setStateInformation (data, (int) size); });

    juce::MemoryBlock after;
    p.getStateInformation (after);
    record (after.getData(), after.getSize());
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
    before = std::move (after);
}
} // namespace

int stateBlock (const uint8_t* data, size_t size)
{
    if (size > (size_t) std::numeric_limits<int>::max() - 9)
        return 0;

    auto& p = freshPreparedProcessor();
    auto saved = freshState();
    restore (p, data, size, saved);

    if (size < 4 || std::memcmp (data, "VC2!", 4) != 0)
    {
        const auto block = asBlock (data, size);
        restore (p, block.getData(), block.getSize(), saved);
    }

    // What was restored saves as it reads (playing changes no parameter), and still plays; the worker
    // takes the new shape in its next pass.
    checkStateReadable (p, saved);
    p.updateTemplate();
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    processAndCheck (p, 512, midi);
    midi.clear();
    processAndCheck (p, 512, midi);
    return 0;
}
} // namespace qfuzz
