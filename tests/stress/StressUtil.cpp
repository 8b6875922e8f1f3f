/*
 * Draws random host and page input from one generator, hands blocks to the processor and checks
 * what comes back. Random numbers come only through below, uniform and chance, which use the
 * generator's raw output instead of the library's distributions, so a seed gives the same draws
 * with any standard library. Adding, removing or reordering a draw changes everything drawn after
 * it. A caller fills the MIDI, runs processBlock, then asks badOutput about the samples and
 * badCarriedValue about the state left for the next block; both answer with empty text or the
 * first fault, and draw nothing.
 */
#include "StressUtil.h"

#include "CountingHarness.h"
#include "ProcessorTestUtil.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace stress
{
// For n of 1 or less the result is 0 and nothing is drawn, so a caller indexing a list must rule
// out an empty one itself. Otherwise it is the remainder of a 32-bit draw, whose lean towards
// small results is negligible while n is far below 2^32.
int below (Random& rng, int n) { return n <= 1 ? 0 : (int) (rng() % (uint32_t) n); }

// The top 24 bits of a draw, scaled to 0 .. 1 - 2^-24. For 0 to 1 each step fits a float exactly,
// so hostValue's cast cannot round up to 1.
double uniform (Random& rng, double low, double high) { return low + (high - low) * (double) (rng() >> 8) * 0x1p-24; }

// Draws once whatever the probability. 0 never succeeds and 1 always does, because uniform stays
// below 1.
bool chance (Random& rng, double probability) { return uniform (rng, 0.0, 1.0) < probability; }

float hostValue (Random& rng)
{
    // Just inside the ends as well: a host's double rounds to any float, the smallest among them.
    static constexpr float nearEnds[] = { 1.0e-45f, 1.0e-39f, 1.0e-30f, 1.0e-7f, 0.99999994f };
    // Three cases in eight give an end or a value beside it; a uniform draw would almost never
    // land there.
    switch (below (rng, 8))
    {
        case 0: return 0.0f;
        case 1: return 1.0f;
        case 2: return nearEnds[below (rng, (int) std::size (nearEnds))];
        default: return (float) uniform (rng, 0.0, 1.0);
    }
}

void automate (QueltoProcessor& p, int index, Random& rng)
{
    auto& parameter = ptest::param (p, index);
    parameter.beginChangeGesture();
    // One to three values. The count is drawn once, before the first value.
    for (int moves = 1 + below (rng, 3); moves > 0; --moves)
        parameter.setValueNotifyingHost (hostValue (rng));
    parameter.endChangeGesture();
}

Session randomSession (Random& rng)
{
    static constexpr double rates[] = { 22050.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 };
    static constexpr int blocks[] = { 16, 32, 64, 100, 128, 256, 441, 512, 1024, 2048, 4096, 8192 };
    // Braces evaluate from left to right, so the rate is drawn before the block size. As arguments
    // of a function call the two could be drawn in either order.
    return { rates[below (rng, (int) std::size (rates))], blocks[below (rng, (int) std::size (blocks))] };
}

int randomBlockLength (Random& rng, int announced)
{
    switch (below (rng, 10))
    {
        case 0: return 0;
        case 1:
        // Two cases in ten. The longest result is exactly longestBlock: for 16 announced that is
        // 69, below (53) gives 0 to 52, and the length is 17 to 69. A caller that allocates
        // longestBlock samples beforehand has room for every length returned here.
        case 2: return announced + 1 + below (rng, longestBlock (announced) - announced);
        default: return 1 + below (rng, announced);
    }
}

std::ostream& operator<< (std::ostream& out, const Calls& calls)
{
    return out << calls.allocations << " allocations, " << calls.releases << " releases, " << calls.locks << " locks";
}

void processBlock (QueltoProcessor& p, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, Calls& calls)
{
    // A sample that processBlock leaves unwritten stays NaN, and badOutput then reports it.
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (c), std::nanf (""), buffer.getNumSamples());

    // The counts start afresh for each block, since they are added to the caller's sums below.
    counting::reset();
    {
        // The inner scope ends the window right after processBlock, before the counts are read;
        // filling the buffer came before it.
        const counting::Window window;
        p.processBlock (buffer, midi);
    }
    calls.allocations += counting::allocations;
    calls.releases += counting::releases;
    calls.locks += counting::locks;
}

void addRandomMidi (juce::MidiBuffer& midi, Random& rng, int numSamples, int numEvents)
{
    // Positions come in no order; addEvent sorts them into the buffer, and events at the same
    // position stay in the order they were added.
    for (int e = 0; e < numEvents; ++e)
    {
        // The last position of a block holds events too; an empty block gets them at 0.
        const int position = numSamples > 0 ? below (rng, numSamples) : 0;
        const int channel = 1 + below (rng, 16);
        const int note = below (rng, 128);
        // Out of 100: 45 note-ons, 30 note-offs, 8 bends, 6 of CC 1, 7 of CC 64, 2 of CC 120 or
        // 123, 2 program changes. A note-on may have velocity 0, which MIDI treats as a note-off.
        // Three bends in ten go fully to one end, 0 or 16383.
        const int kind = below (rng, 100);
        if (kind < 45)
            midi.addEvent (juce::MidiMessage::noteOn (channel, note, (juce::uint8) below (rng, 128)), position);
        else if (kind < 75)
            midi.addEvent (juce::MidiMessage::noteOff (channel, note, (juce::uint8) below (rng, 128)), position);
        else if (kind < 83)
            midi.addEvent (juce::MidiMessage::pitchWheel (channel, chance (rng, 0.3) ? 16383 * below (rng, 2) : below (rng, 16384)), position);
        else if (kind < 89)
            midi.addEvent (juce::MidiMessage::controllerEvent (channel, 1, below (rng, 128)), position);
        else if (kind < 96)
            midi.addEvent (juce::MidiMessage::controllerEvent (channel, 64, chance (rng, 0.5) ? 127 : below (rng, 128)), position);
        else if (kind < 98)
            midi.addEvent (juce::MidiMessage::controllerEvent (channel, chance (rng, 0.5) ? 120 : 123, 0), position);
        else
            midi.addEvent (juce::MidiMessage::programChange (channel, below (rng, 128)), position);
    }
}

namespace
{
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* o = new juce::DynamicObject();
    // The var takes a counted reference at once and so owns the object; nothing else has to delete
    // it.
    const juce::var result (o);
    for (const auto& [name, value] : properties)
        o->setProperty (name, value);
    return result;
}

// An index as the page sends it, or one beyond every range.
juce::var index (Random& rng, int low, int high)
{
    // Negative, far too large, beyond an int, fractional, text and no value at all.
    static const juce::var wild[] = { -1, 1000000, 2147483647.0, -3.0e12, 1.5, "2", juce::var() };
    if (chance (rng, 0.15))
        return wild[below (rng, (int) std::size (wild))];
    // Both ends are included. Callers pass a range a little wider than the valid one: with 3 user
    // presets, -1 to 3 is drawn, where 0 to 2 exist.
    return low + below (rng, high - low + 1);
}

// A value for parameter row d: in its own units, at or beyond its ends, or of another type.
juce::var paramValue (Random& rng, const ParamDesc& d)
{
    // Half of the draws are out of range or of another type; the other half go on to the code
    // below the switch.
    switch (below (rng, 8))
    {
        // At least 1 beyond the end and up to 10^12, spread evenly over the powers of ten.
        case 0: return d.max + std::pow (10.0, uniform (rng, 0.0, 12.0));
        case 1: return d.min - std::pow (10.0, uniform (rng, 0.0, 12.0));
        case 2: return chance (rng, 0.5) ? juce::var ("nan") : juce::var (juce::String (uniform (rng, -10.0, 10.0)));
        case 3: return chance (rng, 0.5) ? juce::var (true) : juce::var();
        default: break;
    }
    if (! d.choiceIds.empty())
    {
        const auto& id = d.choiceIds[(size_t) below (rng, (int) d.choiceIds.size())];
        // A numeric choice is sent as the number its id spells, any other as the id text.
        return d.numericChoice ? juce::var (id.getIntValue()) : juce::var (id);
    }
    if (d.kind == shapeParam)
        return uniform (rng, -1.0, 30.0); // in the units of whatever shape is current
    // The exact ends get their own draw, as uniform all but misses them.
    if (chance (rng, 0.3))
        return chance (rng, 0.5) ? d.min : d.max;
    return uniform (rng, d.min, d.max);
}
} // namespace

juce::var randomPageMessage (Random& rng, int numUserPresets, int numMaterials)
{
    const auto& descs = paramDescs();
    switch (below (rng, 20))
    {
        case 0: return object ({ { "t", "ready" } });
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        {
            auto* values = new juce::DynamicObject();
            const juce::var p (values);
            // One to five draws, but a row drawn twice keeps only its last value, so the message
            // may hold fewer properties.
            for (int k = 1 + below (rng, 5); k > 0; --k)
            {
                // One row more than there are parameters; the extra one stands for an id that does
                // not exist.
                const int row = below (rng, (int) descs.size() + 1);
                if (row == (int) descs.size())
                    values->setProperty ("notAParameter", 1);
                else
                    values->setProperty (descs[(size_t) row].id, paramValue (rng, descs[(size_t) row]));
            }
            return object ({ { "t", "set" }, { "p", p } });
        }
        case 6:
        case 7: return object ({ { "t", "preset" }, { "mat", index (rng, -1, numMaterials + 1) }, { "pre", index (rng, -1, 12) } });
        case 8:
            // With six presets or more, this case deletes instead of saving. The caller has to
            // pass the current count for each message, or the limit does not hold.
            if (numUserPresets < 6)
                return object ({ { "t", "saveUser" }, { "name", chance (rng, 0.2) ? juce::String() : "take " + juce::String (below (rng, 1000)) } });
            [[fallthrough]];
        // With no presets the range is -1 to 0, so neither index exists.
        case 9: return object ({ { "t", "delUser" }, { "i", index (rng, -1, numUserPresets) } });
        case 10:
        case 11:
        case 12:
        case 13: return object ({ { "t", "on" }, { "n", index (rng, 0, 127) }, { "v", uniform (rng, -0.5, 2.0) } });
        case 14:
        case 15: return object ({ { "t", "off" }, { "n", index (rng, 0, 127) } });
        case 16: return object ({ { "t", "panic" } });
        case 17: return object ({ { "t", "adv" }, { "on", chance (rng, 0.5) } });
        case 18: return object ({ { "t", "tick" }, { "v", 3 } }); // the editor's own name: ignored
        // A message with no "t" at all.
        default: return object ({ { "x", 1 } });
    }
}

std::string badOutput (const juce::AudioBuffer<float>& buffer)
{
    // Channel by channel, so a fault in channel 0 is reported even if channel 1 went wrong earlier
    // in the block. An empty block passes.
    for (int c = 0; c < buffer.getNumChannels(); ++c)
    {
        const float* samples = buffer.getReadPointer (c);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            if (std::isfinite (samples[i]) && std::abs (samples[i]) <= 1.0f)
                continue;
            std::ostringstream text;
            text << "channel " << c << " sample " << i << " of " << buffer.getNumSamples() << " is " << samples[i];
            return text.str();
        }
    }
    return {};
}

namespace
{
// Collects the first value that is not a finite normal number (or zero).
struct Inspector
{
    // Empty until the first fault, then never overwritten: later faults are often only
    // consequences of it.
    std::string bad;

    void operator() (const char* what, double v, int voice = -1, int item = -1)
    {
        if (! bad.empty() || (std::isfinite (v) && std::fpclassify (v) != FP_SUBNORMAL))
            return;
        std::ostringstream text;
        text << what;
        // A negative voice or item means there is none to name. Voice 3, item 5 reads "re of voice
        // 3 [5] is inf"; item 5 alone reads "template amp [5] is inf".
        if (voice >= 0)
            text << " of voice " << voice;
        if (item >= 0)
            text << " [" << item << "]";
        text << " is " << v;
        bad = text.str();
    }
};
} // namespace

std::string badCarriedValue (const QueltoProcessor& p)
{
    Inspector check;
    const auto& s = p.synth;
    // The first pair, spelled out, sets the element type of the list; the other entries are
    // converted to it.
    for (const auto& [what, v] : { std::pair { "bend", s.bend }, { "wheel", s.wheel }, { "vibratoPhase", s.vibratoPhase },
                                   { "pitchFactor", s.pitchFactor }, { "stretchFactor", s.stretchFactor },
                                   { "dampFactor", s.dampFactor }, { "vibratoSin", s.vibratoSin }, { "glideDecay", s.glideDecay } })
        check (what, v);
    // The smaller of the two keeps the reads inside the arrays whatever count says.
    for (int j = 0; j < std::min (s.activeTemplate.count, quelto::MAX_MODES); ++j)
    {
        check ("template ratio", s.activeTemplate.ratio[j], -1, j);
        check ("template amp", s.activeTemplate.amp[j], -1, j);
    }

    for (int n = 0; n < quelto::ModalSynth::numVoices; ++n)
    {
        const auto& v = s.voices[n];
        // What an idle voice still holds is not checked.
        if (! v.active)
            continue;
        for (const auto& [what, x] : { std::pair { "level", v.level }, { "lastPitch", v.lastPitch }, { "lastStretch", v.lastStretch },
                                       { "lastDamp", v.lastDamp }, { "f0", v.f0 }, { "w0", v.w0 }, { "glide", v.glide },
                                       { "glideEnv", v.glideEnv }, { "panL", v.panL }, { "panR", v.panR },
                                       { "exciter env", v.ex.env }, { "exciter lowpass", v.ex.lowpassState },
                                       { "exciter phase", v.ex.phase }, { "exciter hitPos", v.ex.hitPos },
                                       { "exciter hitAmp", v.ex.hitAmp }, { "exciter interval", v.ex.interval } })
            check (what, x, n);
        // A bouncing exciter past its last hit waits for an infinitely distant next one.
        if (! std::isinf (v.ex.nextHit))
            check ("exciter nextHit", v.ex.nextHit, n);
        // Only the modes in use; the slots from modeCount on are not looked at.
        for (int m = 0; m < v.modeCount; ++m)
            for (const auto& [what, x] : { std::pair { "re", v.re[m] }, { "im", v.im[m] }, { "coefRe", v.coefRe[m] },
                                           { "coefIm", v.coefIm[m] }, { "gain", v.gain[m] }, { "amp", v.amp[m] },
                                           { "decayRate", v.decayRate[m] } })
                check (what, x, n, m);
    }

    const auto& body = p.bodyResonator;
    for (int j = 0; j < body.count; ++j)
    {
        const auto& b = body.bands[j];
        for (const auto& [what, x] : { std::pair { "body z1L", b.z1L }, { "body z1R", b.z1R }, { "body z2L", b.z2L },
                                       { "body z2R", b.z2R }, { "body a1", b.a1 }, { "body a2", b.a2 } })
            check (what, x, -1, j);
    }

    const auto& out = p.outputStage;
    for (const auto& [what, x] : { std::pair { "compressor envelope", out.envelope }, { "dry gain", out.dry.current },
                                   { "body gain", out.body.current }, { "volume", out.volume.current },
                                   { "close gain", out.close.current } })
        check (what, x);
    return check.bad;
}

bool allFinite (const juce::var& message)
{
    // Text, booleans and empty values fall through to true at the end, so the string "nan" passes.
    if (message.isDouble() || message.isInt() || message.isInt64())
        return std::isfinite ((double) message);
    if (const auto* array = message.getArray())
    {
        for (const auto& item : *array)
            if (! allFinite (item))
                return false;
        return true;
    }
    // Arrays and objects are searched to any depth, and one bad number inside fails the whole
    // message.
    if (const auto* o = message.getDynamicObject())
        for (const auto& property : o->getProperties())
            if (! allFinite (property.value))
                return false;
    return true;
}
} // namespace stress
