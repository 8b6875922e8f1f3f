#include "FuzzCommon.h"

#include <cmath>
#include <cstring>

// A host's MIDI: arbitrary bytes cut into events (sysex, truncated messages, data bytes past 127
// included) at arbitrary sample positions, in blocks of arbitrary size, with host automation,
// worker passes, a new sample rate and notes from the editor in between. The output stays finite.
//
// Layout (16-bit numbers little-endian): a count of automations, each a parameter and a value byte;
// a rate index and the announced block size; then steps, each a byte: 0 a worker pass, 1 an
// automation, 2 a note from the editor (32-bit note, 32-bit float velocity, a byte), 3 a new
// preparation when the next byte is a multiple of 4, anything else a block: its size, a count of
// events, each a position (+128), a length (-1) and that many bytes.
namespace qfuzz
{
namespace
{
const double rates[] = { 22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 };
// A third of a second at 48 kHz: the long runs of random play are the stress tests' (tests/stress).
constexpr int maxSamplesPerInput = 1 << 14;

void prepareFrom (QueltoProcessor& p, Bytes& in)
{
    const double rate = rates[in.u8() % std::size (rates)];
    prepare (p, rate, in.u16() % 4097);
}

void automate (QueltoProcessor& p, Bytes& in)
{
    const auto& descs = paramDescs();
    auto* parameter = p.valueTreeState.getParameter (descs[in.u8() % descs.size()].id);
    parameter->setValueNotifyingHost ((float) in.u8() / 255.0f);
}

void block (QueltoProcessor& p, Bytes& in, int& samplesLeft)
{
    const int numSamples = std::min ((int) (in.u16() % 8193), samplesLeft);
    samplesLeft -= numSamples;

    juce::MidiBuffer midi;
    for (int events = in.u8() % 33; events > 0 && ! in.empty(); --events)
    {
        // Positions before the block and past its end too.
        const int position = (int) (in.u16() % (uint32_t) (numSamples + 257)) - 128;
        size_t got = 0;
        const auto* bytes = in.take (1 + in.u8() % 40, got);
        if (got > 0)
            midi.addEvent (bytes, (int) got, position);
    }
    processAndCheck (p, numSamples, midi);
}

// The editor's queue takes any note number and any velocity the page's numbers turn into.
void queueFromEditor (QueltoProcessor& p, Bytes& in)
{
    const int note = (int) in.u32();
    float velocity;
    const uint32_t bits = in.u32();
    std::memcpy (&velocity, &bits, sizeof velocity);
    if (in.u8() % 8 == 0)
        p.queueAllNotesOff();
    else
        p.queueNote (note, std::isnan (velocity) ? 0.0f : velocity);
}
} // namespace

int midiStream (const uint8_t* data, size_t size)
{
    Bytes in (data, size);
    auto& p = freshProcessor();
    for (int k = in.u8() % 6; k > 0; --k)
        automate (p, in);
    prepareFrom (p, in);

    int samplesLeft = maxSamplesPerInput;
    while (! in.empty() && samplesLeft > 0)
    {
        switch (in.u8() % 10)
        {
            case 0:
                // The worker's pass: a program change from the MIDI, a new template.
                p.applyPendingProgram();
                p.updateTemplate();
                break;
            case 1: automate (p, in); break;
            case 2: queueFromEditor (p, in); break;
            case 3:
                if (in.u8() % 4 == 0)
                    prepareFrom (p, in);
                break;
            default: block (p, in, samplesLeft); break;
        }
    }

    checkParameters (p);
    checkStateReadable (p);
    return 0;
}
} // namespace qfuzz
