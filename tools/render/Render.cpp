// quelto-render: plays a note list or a MIDI file through Quelto offline and writes a WAV file.
// It drives either the processor compiled into this program or a built Quelto.vst3 through JUCE's
// VST3 hosting; both are driven alike, as a host would, through their parameters and MIDI.

#include "processor/ParamTable.h"
#include "shapes/ShapeTypes.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

// Parses the options, creates a processor, applies program and settings, runs it through silent
// warm-up blocks and then through the timed events, and finally measures and saves the collected
// audio. Options carries the request from parseArgs to run, which leads the other steps in a fixed
// order: parameters are set before prepareToPlay, and event times count from the end of the
// warm-up. Both kinds of processor are handled through the juce::AudioProcessor base class, with
// ParamDesc rows translating the user's units to 0..1. Exit code 2 means a bad request, 1 a
// failure while loading, rendering or writing.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

namespace
{

// What the command line asked for. A negative length means not given, so the total comes from the
// last event plus tail; a negative program means none is selected. settings is a list and not a
// map because the order matters: the range of a shape parameter depends on the shape set before
// it.
struct Options
{
    juce::String vst3Path;
    juce::String midiPath;
    juce::String outPath;
    double sampleRate = 48000.0;
    int blockSize = 512;
    double tail = 3.0;
    double length = -1.0;
    int warmupMs = 1000;
    int program = -1;
    std::vector<std::pair<juce::String, juce::String>> settings;
    struct Note { int number; double start; double length; double velocity; };
    std::vector<Note> notes;
};

void usage()
{
    std::fprintf (stderr,
        "usage: quelto-render [options] -o OUT.wav\n"
        "  --vst3 PATH             render through a built Quelto.vst3 bundle (default: the built-in processor)\n"
        "  --program N             select host program N (a factory preset) before the settings\n"
        "  --set ID=VALUE          a parameter in its own units (decay=4, shape=bell, A=1.2, exc=bow); in order\n"
        "  --note N,START,LEN,VEL  a note: MIDI number, start and length in seconds, velocity 0..1\n"
        "  --midi FILE             a standard MIDI file\n"
        "  --tail SECONDS          time after the last event (default 3)\n"
        "  --length SECONDS        total length (overrides --tail)\n"
        "  --rate HZ               sample rate (default 48000)\n"
        "  --block N               host block size (default 512)\n"
        "  --warmup MS             time given to the worker before the first note (default 1000)\n"
        "Prints a JSON summary of the rendered audio on standard output.\n");
}

std::optional<double> parseNumber (const juce::String& text)
{
    auto t = text.trim();
    // The character filter keeps out words such as inf and nan as well as units, so "4s" is
    // refused instead of being read as 4. Trimming lets the fields of a note be written with
    // blanks after the commas.
    if (t.isEmpty() || ! (t.containsOnly ("0123456789+-.eE")))
        return std::nullopt;
    return t.getDoubleValue();
}

bool parseArgs (int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i)
    {
        juce::String a (argv[i]);
        // Takes the next argument as the option's value and moves i past it, so a value that
        // itself begins with a minus sign is not read as an option.
        auto value = [&]() -> std::optional<juce::String> {
            if (i + 1 >= argc) return std::nullopt;
            return juce::String (argv[++i]);
        };
        auto v = (a.startsWith ("-") && a != "-") ? value() : std::nullopt;
        if (! v) return false;

        if (a == "--vst3") o.vst3Path = *v;
        else if (a == "--midi") o.midiPath = *v;
        else if (a == "-o" || a == "--out") o.outPath = *v;
        else if (a == "--set")
        {
            if (! v->contains ("=")) return false;
            o.settings.emplace_back (v->upToFirstOccurrenceOf ("=", false, false).trim(),
                                     v->fromFirstOccurrenceOf ("=", false, false).trim());
        }
        else if (a == "--note")
        {
            auto parts = juce::StringArray::fromTokens (*v, ",", "");
            if (parts.size() != 4) return false;
            std::optional<double> f[4];
            for (int k = 0; k < 4; ++k)
                if (! (f[k] = parseNumber (parts[k]))) return false;
            if (*f[2] < 0 || *f[1] < 0) return false;
            o.notes.push_back ({ (int) *f[0], *f[1], *f[2], *f[3] });
        }
        else
        {
            auto n = parseNumber (*v);
            if (! n) return false;
            // The range tests are part of the option match: a known option with a value out of
            // range, such as --block 0, falls through to the final return false just like an
            // unknown option.
            if (a == "--rate" && *n > 0) o.sampleRate = *n;
            else if (a == "--block" && *n >= 1) o.blockSize = (int) *n;
            else if (a == "--tail" && *n >= 0) o.tail = *n;
            else if (a == "--length" && *n >= 0) o.length = *n;
            else if (a == "--warmup" && *n >= 0) o.warmupMs = (int) *n;
            else if (a == "--program" && *n >= 0) o.program = (int) *n;
            else return false;
        }
    }
    return o.outPath.isNotEmpty();
}

// Matches on the display name, asked for at up to 128 characters, so a renamed parameter must
// carry the same name in the table and in the processor. Returns null when none matches.
juce::AudioProcessorParameter* findParameter (juce::AudioProcessor& p, const ParamDesc& d)
{
    for (auto* param : p.getParameters())
        if (param->getName (128) == d.name)
            return param;
    return nullptr;
}

// Own units to the host's 0..1, through the same table the processor is built from, so the
// hosted plug-in (whose parameters know nothing of units) is driven exactly like the built-in one.
std::optional<float> normalisedValue (const ParamDesc& d, const juce::String& text, int currentShape)
{
    auto number = parseNumber (text);
    switch (d.kind)
    {
        case choiceParam:
        {
            auto n = (int) d.choiceIds.size();
            // Choices are spread evenly over 0..1: with five ids the third, index 2, gives 2 / 4 =
            // 0.5. A single choice gives 0 to avoid dividing by zero.
            for (int i = 0; i < n; ++i)
                if (d.choiceIds[(size_t) i] == text)
                    return n > 1 ? (float) i / (float) (n - 1) : 0.0f;
            return std::nullopt;
        }
        case shapeParam:
        {
            if (! number) return std::nullopt;
            // The range is that of the current shape's row, so the same number can give a
            // different position under another shape. Values outside the row are clamped to its
            // ends.
            const auto& row = quelto::shapeTable[currentShape];
            return (float) juce::jlimit (0.0, 1.0, (*number - row.min) / (row.max - row.min));
        }
        case intParam:
            if (! number) return std::nullopt;
            // Rounded before scaling so that the position falls on a whole step: with a range of 0
            // to 4, 2.6 becomes 3 and gives 0.75.
            return (float) juce::jlimit (0.0, 1.0, (std::round (*number) - d.min) / (double) (d.max - d.min));
        default:
        {
            if (! number) return std::nullopt;
            auto v = juce::jlimit (d.min, d.max, (float) *number);
            if (d.logRange)
                return juce::jlimit (0.0f, 1.0f, logRangeTo0To1 (d.min, d.max, v));
            return (v - d.min) / (d.max - d.min);
        }
    }
}

int currentShapeIndex (juce::AudioProcessor& p)
{
    const auto& shapeRow = paramDescs()[idxShape];
    if (auto* param = findParameter (p, shapeRow))
        return juce::jlimit (0, quelto::numShapes - 1,
                             (int) std::lround (param->getValue() * (quelto::numShapes - 1)));
    return 0;
}

// Applies the settings in command-line order and stops at the first bad one; those before it stay
// applied.
bool applySettings (juce::AudioProcessor& p, const Options& o)
{
    for (const auto& [id, text] : o.settings)
    {
        const ParamDesc* desc = nullptr;
        for (const auto& d : paramDescs())
            if (id == d.id)
                desc = &d;
        auto* param = desc != nullptr ? findParameter (p, *desc) : nullptr;
        if (param == nullptr)
        {
            std::fprintf (stderr, "quelto-render: no parameter \"%s\"\n", id.toRawUTF8());
            return false;
        }
        // The shape is read again for each setting, so "--set shape=bell --set A=1.2" scales A by
        // the bell's range, while the reverse order scales it by the range of the shape selected
        // before.
        auto n = normalisedValue (*desc, text, currentShapeIndex (p));
        if (! n)
        {
            std::fprintf (stderr, "quelto-render: \"%s\" is no value for \"%s\"\n", text.toRawUTF8(), id.toRawUTF8());
            return false;
        }
        // Wrapped in a gesture, as a host or editor does for a user's edit.
        param->beginChangeGesture();
        param->setValueNotifyingHost (*n);
        param->endChangeGesture();
    }
    return true;
}

// Loads the first plug-in type found in the bundle, prepared for the given rate and block size.
// Returns null if there is none or it cannot be created; the caller reports the path in both
// cases.
std::unique_ptr<juce::AudioProcessor> loadVst3 (const juce::String& path, double rate, int block)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, juce::File (path).getFullPathName());
    if (types.isEmpty())
        return nullptr;
    juce::String error;
    auto instance = format.createInstanceFromDescription (*types[0], rate, block, error);
    if (instance == nullptr)
        std::fprintf (stderr, "quelto-render: %s\n", error.toRawUTF8());
    return instance;
}

// A MIDI message with its position in samples from the start of the recorded audio, not from the
// start of a block.
struct Event
{
    int64_t sample;
    juce::MidiMessage message;
};

// Merges the --note list and the MIDI file into one list sorted by sample, and reports the time of
// the last event in seconds through lastEventSeconds, which stays 0 without events. Throws if the
// MIDI file cannot be read; main catches that.
std::vector<Event> buildEvents (const Options& o, double& lastEventSeconds)
{
    std::vector<Event> events;
    lastEventSeconds = 0;
    auto at = [&] (double seconds) { return (int64_t) std::llround (seconds * o.sampleRate); };

    for (const auto& n : o.notes)
    {
        // The lower limit is 1 because a note-on with velocity 0 counts as a note-off in MIDI. A
        // velocity of 0.5 gives 63.5, rounded to 64.
        auto vel = (juce::uint8) juce::jlimit (1, 127, (int) std::lround (n.velocity * 127.0));
        events.push_back ({ at (n.start), juce::MidiMessage::noteOn (1, juce::jlimit (0, 127, n.number), vel) });
        events.push_back ({ at (n.start + n.length), juce::MidiMessage::noteOff (1, juce::jlimit (0, 127, n.number)) });
        lastEventSeconds = std::max (lastEventSeconds, n.start + n.length);
    }

    if (o.midiPath.isNotEmpty())
    {
        juce::MidiFile file;
        juce::FileInputStream in { juce::File (o.midiPath) };
        if (! in.openedOk() || ! file.readFrom (in))
            throw std::runtime_error ("cannot read the MIDI file");
        // Must come before the loop drops the meta events, since the tempo changes needed for the
        // conversion are among them.
        file.convertTimestampTicksToSeconds();
        for (int t = 0; t < file.getNumTracks(); ++t)
            for (auto* e : *file.getTrack (t))
            {
                // Skipping meta events also keeps an end-of-track marker far behind the last note
                // from lengthening the render.
                if (e->message.isMetaEvent() || e->message.isSysEx())
                    continue;
                events.push_back ({ at (e->message.getTimeStamp()), e->message });
                lastEventSeconds = std::max (lastEventSeconds, e->message.getTimeStamp());
            }
    }

    // Stable, so events on the same sample keep the order in which they were added: notes from the
    // command line before those of the file, and a note-off listed ahead of a note-on stays ahead.
    std::stable_sort (events.begin(), events.end(), [] (const Event& a, const Event& b) { return a.sample < b.sample; });
    return events;
}

int run (const Options& o)
{
    std::unique_ptr<juce::AudioProcessor> processor;
    if (o.vst3Path.isNotEmpty())
        processor = loadVst3 (o.vst3Path, o.sampleRate, o.blockSize);
    else
        processor.reset (createPluginFilter());
    if (processor == nullptr)
    {
        std::fprintf (stderr, "quelto-render: cannot load %s\n", o.vst3Path.toRawUTF8());
        return 1;
    }

    processor->enableAllBuses();
    processor->setRateAndBufferSizeDetails (o.sampleRate, o.blockSize);
    if (o.program >= 0)
    {
        if (o.program >= processor->getNumPrograms())
        {
            std::fprintf (stderr, "quelto-render: there is no program %d\n", o.program);
            return 2;
        }
        // Selected before the settings are applied, so that single settings change the preset
        // instead of being overwritten by it.
        processor->setCurrentProgram (o.program);
    }
    if (! applySettings (*processor, o))
        return 2;
    // Rendered faster than real time: nothing in the processor may count on being given real time.
    processor->setNonRealtime (true);
    // Comes after the non-realtime flag and the parameters, so the processor can take both into
    // account while it prepares.
    processor->prepareToPlay (o.sampleRate, o.blockSize);

    juce::AudioBuffer<float> buffer (std::max (2, processor->getTotalNumOutputChannels()), o.blockSize);
    juce::MidiBuffer midi;

    // The worker builds the mode template and the hall off the audio thread, and a new hall is taken
    // over by the audio thread, so blocks of silence keep coming while they are made, as in a live
    // host; a note played before the first template would be dropped. A fixed count of them, not a
    // time: what settles from block to block then has settled as far on a slow machine as on a fast one.
    const auto blockMs = 1000.0 * o.blockSize / o.sampleRate;
    // With 512 samples at 48000 Hz a block lasts about 10.67 ms, so 1000 ms needs 93.75 blocks,
    // rounded up to 94. At least one block runs even with --warmup 0.
    const auto warmupBlocks = std::max (1, (int) std::ceil (o.warmupMs / blockMs));
    const auto warmupStart = juce::Time::getMillisecondCounterHiRes();
    for (int b = 1; b <= warmupBlocks; ++b)
    {
        buffer.clear();
        processor->processBlock (buffer, midi);
        // Measured against the common start and not the previous block, so sleep errors do not add
        // up. A machine that is behind skips the sleep but still runs the full count.
        const auto ahead = warmupStart + b * blockMs - juce::Time::getMillisecondCounterHiRes();
        if (ahead >= 1.0)
            juce::Thread::sleep ((int) ahead);
    }

    double lastEvent = 0;
    auto events = buildEvents (o, lastEvent);
    // An explicit length wins over the tail, even when it cuts off notes: events at or after the
    // end are not sent.
    auto totalSeconds = o.length >= 0 ? o.length : lastEvent + o.tail;
    auto total = (int64_t) std::llround (totalSeconds * o.sampleRate);

    juce::AudioBuffer<float> out (2, (int) std::max<int64_t> (total, 0));
    out.clear();

    size_t next = 0;
    for (int64_t start = 0; start < total; start += o.blockSize)
    {
        auto n = (int) std::min<int64_t> (o.blockSize, total - start);
        midi.clear();
        // Hands over the events that fall before the end of this block. As the list is sorted,
        // next moves through it once. An event at sample 1000 goes into the block starting at 512,
        // at offset 488.
        while (next < events.size() && events[next].sample < start + n)
        {
            midi.addEvent (events[next].message, (int) std::max<int64_t> (0, events[next].sample - start));
            ++next;
        }
        // The last block may be shorter: 48000 samples in blocks of 512 leave 384. The final
        // argument avoids reallocating, and clearing afterwards removes the previous block's
        // output, which would otherwise be passed in as input.
        buffer.setSize (buffer.getNumChannels(), n, false, false, true);
        buffer.clear();
        processor->processBlock (buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            out.copyFrom (ch, (int) start, buffer, std::min (ch, buffer.getNumChannels() - 1), 0, n);
    }
    processor->releaseResources();

    double peak = 0, sumSquares = 0, tailPeak = 0;
    bool finite = true;
    // The last tenth of a second, 4800 samples at 48000 Hz, is measured on its own to show whether
    // the sound has died away by the end.
    auto tailStart = std::max<int64_t> (0, total - (int64_t) (0.1 * o.sampleRate));
    for (int ch = 0; ch < 2; ++ch)
        for (int64_t i = 0; i < total; ++i)
        {
            double x = out.getSample (ch, (int) i);
            // A NaN or infinity is reported through the flag and left out of the sums, since a
            // single one would make the rms useless.
            if (! std::isfinite (x)) { finite = false; continue; }
            peak = std::max (peak, std::abs (x));
            sumSquares += x * x;
            if (i >= tailStart)
                tailPeak = std::max (tailPeak, std::abs (x));
        }
    auto rms = total > 0 ? std::sqrt (sumSquares / (2.0 * (double) total)) : 0.0;

    juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (o.outPath));
    // A FileOutputStream on an existing file continues at its end, so the old file has to go
    // first.
    file.deleteFile();
    std::unique_ptr<juce::OutputStream> stream (new juce::FileOutputStream (file));
    if (! static_cast<juce::FileOutputStream*> (stream.get())->openedOk())
    {
        std::fprintf (stderr, "quelto-render: cannot write %s\n", file.getFullPathName().toRawUTF8());
        return 1;
    }
    juce::WavAudioFormat wav;
    // 32 bits makes JUCE's WAV writer store float samples, so peaks above 1.0 are kept unclipped.
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), o.sampleRate, 2, 32, {}, 0));
    if (writer == nullptr)
        return 1;
    // The writer owns the stream from here on. Releasing it only after the null check lets the
    // unique_ptr still free it when no writer was made.
    stream.release();
    writer->writeFromAudioSampleBuffer (out, 0, out.getNumSamples());
    // Destroying the writer completes the WAV header and closes the file, so the file is finished
    // before the summary is printed.
    writer.reset();

    std::printf ("{\"samples\": %lld, \"rate\": %g, \"finite\": %s, \"peak\": %.9g, \"rms\": %.9g, \"tailPeak\": %.9g}\n",
                 (long long) total, o.sampleRate, finite ? "true" : "false", peak, rms, tailPeak);
    return 0;
}

} // namespace

int main (int argc, char** argv)
{
    Options options;
    if (! parseArgs (argc, argv, options))
    {
        usage();
        return 2;
    }
    // Must outlive the processor, which run creates and destroys within this scope. Arguments are
    // checked first, so a usage error does not start JUCE's message system.
    juce::ScopedJuceInitialiser_GUI juce;
    try
    {
        return run (options);
    }
    catch (const std::exception& e)
    {
        std::fprintf (stderr, "quelto-render: %s\n", e.what());
        return 1;
    }
}
