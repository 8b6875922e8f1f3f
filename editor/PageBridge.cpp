#include "editor/PageBridge.h"

#include "processor/QueltoProcessor.h"

#include <algorithm>
#include <cmath>

namespace
{
// Keys in the order given: the page reads them in that order too.
juce::var message (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* object = new juce::DynamicObject();
    for (const auto& [name, value] : properties)
        object->setProperty (name, value);
    return juce::var (object);
}

// A number from the page as an integer. A double or a 64-bit integer beyond int's range clamps to it,
// so that it stays out of range: var's own conversion wraps the one and is undefined for the other.
int intOf (const juce::var& value)
{
    if (value.isDouble() || value.isInt64())
        return truncateToInt ((double) value);
    return (int) value;
}
} // namespace

PageBridge::PageBridge (QueltoProcessor& processor, Emit emitToPage)
    : processorRef (processor), emit (std::move (emitToPage))
{
}

void PageBridge::handlePageEvent (const juce::var& m)
{
    auto& p = processorRef;
    const auto t = m["t"].toString();

    if (t == "ready")
    {
        pageReady = true;
        // A page loaded again shows nothing of the last one's ticks.
        sentStatus.reset();
        sendUserList();
        sendState();
        emit (message ({ { "t", "adv" }, { "on", p.advanced.load() } }));
    }
    else if (t == "set")
    {
        if (const auto* values = m["p"].getDynamicObject())
        {
            // "A" is read in the units of the shape, so a new shape goes first.
            if (values->hasProperty ("shape"))
                p.setParam ("shape", values->getProperty ("shape"));

            for (const auto& property : values->getProperties())
                if (property.name != juce::Identifier ("shape"))
                    p.setParam (property.name.toString(), property.value);
        }

        // The page already shows its own change: no "state" for it from the timer.
        seenStateCounter = p.stateCounter.load();
    }
    else if (t == "preset")
    {
        const int material = intOf (m["mat"]);
        const int preset = intOf (m["pre"]);
        // A factory preset is a host program: the host's program display follows it.
        if (p.selectPreset (material, preset) && material < (int) p.factoryMaterials.size())
            p.updateHostDisplay (juce::AudioProcessor::ChangeDetails().withProgramChanged (true));
        sendState();
    }
    else if (t == "saveUser")
    {
        // var's text of an object is its address, which would be saved in the shared file.
        const auto& name = m["name"];
        saveUserPreset (name.isObject() ? juce::String() : name.toString());
    }
    else if (t == "delUser")
    {
        deleteUserPreset (intOf (m["i"]));
    }
    else if (t == "on")
    {
        p.queueNote (intOf (m["n"]), (float) (double) m["v"]);
    }
    else if (t == "off")
    {
        p.queueNote (intOf (m["n"]), 0.0f);
    }
    else if (t == "panic")
    {
        p.queueAllNotesOff();
    }
    else if (t == "adv")
    {
        p.advanced = (bool) m["on"];
    }
}

void PageBridge::saveUserPreset (const juce::String& name)
{
    auto& p = processorRef;

    // Another copy of the program may have saved presets since this one read the file.
    p.reloadUserPresets();
    p.userPresets.add (message ({ { "name", name }, { "p", p.paramsObject() } }));
    p.saveUserPresets();

    p.currentMaterial = (int) p.factoryMaterials.size();
    p.currentPreset = p.userPresets.size() - 1;
    ++p.stateCounter;

    sendUserList();
    sendState();
}

void PageBridge::deleteUserPreset (int index)
{
    auto& p = processorRef;

    if (index >= 0 && index < p.userPresets.size())
    {
        p.userPresets.remove (index);
        p.saveUserPresets();

        const int remaining = p.userPresets.size();
        if (remaining > 0)
            p.selectPreset ((int) p.factoryMaterials.size(), std::min (index, remaining - 1));
        else
            p.selectPreset (0, 0);
    }

    // Also for an index out of range, so that the page's lists fall back to the processor's.
    sendUserList();
    sendState();
}

void PageBridge::sendState()
{
    auto& p = processorRef;
    // Read first: a change that lands while the message is built is sent again by the timer.
    seenStateCounter = p.stateCounter.load();

    emit (message ({ { "t", "state" },
                     { "p", p.paramsObject() },
                     { "mat", p.currentMaterial.load() },
                     { "pre", p.currentPreset.load() } }));
}

void PageBridge::sendUserList()
{
    emit (message ({ { "t", "user" }, { "list", juce::var (processorRef.userPresets) } }));
}

void PageBridge::tick()
{
    if (! pageReady)
        return;

    if (processorRef.stateCounter.load() != seenStateCounter)
        sendState();

    spectrum.analyse (processorRef.scopeRing, processorRef.scopeWritePos.load());
    // The page keeps what it shows until told otherwise: the same message again (30 times a second while
    // nothing plays) would only cost its trip through the browser.
    auto status = readStatus();
    if (sentStatus == status)
        return;

    emit (tickMessage (status));
    sentStatus = status;
}

PageBridge::Status PageBridge::readStatus() const
{
    const auto& p = processorRef;
    Status status;
    status.voices = p.activeVoices.load();
    status.modes = p.activeModes.load();
    // The rate that prepareToPlay published atomically: AudioProcessor's own field is a plain double
    // that the host writes on its thread while this timer may be reading it.
    status.points = spectrum.readPoints (p.workerSampleRate.load());
    status.mod = p.modWheel.load();
    status.bend = p.pitchBend.load();
    status.sustain = p.sustainDown.load();
    for (size_t i = 0; i < status.held.size(); ++i)
        status.held[i] = p.heldNotes[i].load();
    return status;
}

juce::var PageBridge::tickMessage (const Status& status)
{
    juce::Array<juce::var> spec;
    spec.ensureStorageAllocated (OutputSpectrum::numPoints);
    for (double db : status.points.db)
        // A whole number as one: the browser component writes a double by trying up to 14 decimals,
        // and silence is 256 times -200.
        spec.add (juce::exactlyEqual (db, std::trunc (db)) && std::abs (db) < 1.0e9 ? juce::var ((int) db) : juce::var (db));

    juce::Array<juce::var> held;
    for (int n = 0; n < 128; ++n)
        if (((status.held[(size_t) n / 32] >> (n % 32)) & 1u) != 0)
            held.add (n);

    return message ({ { "t", "tick" },
                      { "v", status.voices },
                      { "m", status.modes },
                      { "spec", spec },
                      { "peak", status.points.peak },
                      { "mod", (double) status.mod },
                      { "bend", (double) status.bend },
                      { "sus", status.sustain },
                      { "held", held } });
}
