#include "FuzzCommon.h"

#include "editor/PageBridge.h"

#include <cmath>
#include <cstring>
#include <limits>

// Messages from the page. Input that starts like JSON text is read as one message per line, parsed
// with JUCE's JSON parser as the browser's messages are; any other input drives a generator of
// messages of every type with values of the wrong type, huge or negative numbers and missing keys.
namespace qfuzz
{
namespace
{
const char* const messageNames[] = { "ready", "set", "preset", "saveUser", "delUser", "on", "off", "panic", "adv", "tick", "state", "" };
const char* const messageKeys[] = { "p", "mat", "pre", "name", "i", "n", "v", "on", "list" };

juce::var value (Bytes& in, int depth);

juce::var number (Bytes& in)
{
    static const double edges[] = { 0.0, -0.0, 0.5, -1.0, 1.0, 12.0, 13.0, 127.0, 128.0, 2147483647.0, 2147483648.0,
                                    -2147483649.0, 4294967296.0, 1e10, -1e10, 1e300, -1e300, 5e-324,
                                    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity() };
    static const int ints[] = { 0, 1, -1, 11, 12, 13, 60, 121, 127, 128, 255, 1000, std::numeric_limits<int>::max(),
                                std::numeric_limits<int>::min() };
    switch (in.u8() % 5)
    {
        case 0: return (int) (int8_t) in.u8();
        case 1: return ints[in.u8() % std::size (ints)];
        case 2: return (juce::int64) ((uint64_t) in.u32() << 32 | in.u32());
        case 3: return edges[in.u8() % std::size (edges)];
        default:
        {
            // Any finite double: the browser's JSON never carries a NaN.
            const uint64_t bits = (uint64_t) in.u32() << 32 | in.u32();
            double d;
            std::memcpy (&d, &bits, sizeof d);
            return std::isnan (d) ? juce::var (0.25) : juce::var (d);
        }
    }
}

juce::var text (Bytes& in)
{
    static const char* const words[] = { "", "nan", "inf", "-1", "1e999", "12", "bell", "nCube", "rub", "Rub", "invert",
                                         "stretch", "guitar", "excite", "24", "0x10", " 3", "shape", "A" };
    if (in.u8() % 2 == 0)
        return words[in.u8() % std::size (words)];
    return in.text (24);
}

// The parameter ids, a few that name none, and "shape" again, as the page writes it first.
juce::Identifier paramKey (Bytes& in)
{
    const auto& descs = paramDescs();
    const int pick = in.u8() % ((int) descs.size() + 3);
    if (pick < (int) descs.size())
        return descs[(size_t) pick].id;
    static const char* const others[] = { "volume", "Shape", "t" };
    return others[pick - (int) descs.size()];
}

juce::var object (Bytes& in, int depth, bool params)
{
    auto* o = new juce::DynamicObject();
    const juce::var result (o);
    const int count = in.u8() % 8;
    for (int k = 0; k < count; ++k)
    {
        const juce::Identifier key = params ? paramKey (in) : juce::Identifier (messageKeys[in.u8() % std::size (messageKeys)]);
        o->setProperty (key, value (in, depth + 1));
    }
    return result;
}

juce::var value (Bytes& in, int depth)
{
    const int kind = in.u8() % (depth < 3 ? 8 : 5);
    switch (kind)
    {
        case 0: return {};
        case 1: return (bool) (in.u8() & 1);
        case 2: return number (in);
        case 3:
        case 4: return text (in);
        case 5:
        {
            juce::Array<juce::var> a;
            for (int k = in.u8() % 4; k > 0; --k)
                a.add (value (in, depth + 1));
            return a;
        }
        case 6: return object (in, depth, true);
        default: return object (in, depth, false);
    }
}

// A message of a known or an unknown type; each of its keys is missing, of its own type or not.
juce::var generatedMessage (Bytes& in)
{
    auto* o = new juce::DynamicObject();
    const juce::var message (o);
    const int name = in.u8() % std::size (messageNames);
    switch (in.u8() % 8)
    {
        case 0: break; // no "t"
        case 1: o->setProperty ("t", value (in, 1)); break;
        default: o->setProperty ("t", messageNames[name]); break;
    }

    const int keys = in.u8() % 4;
    for (int k = 0; k < keys; ++k)
    {
        const juce::Identifier key (messageKeys[in.u8() % std::size (messageKeys)]);
        o->setProperty (key, key == juce::Identifier ("p") && in.u8() % 4 != 0 ? object (in, 1, true) : value (in, 1));
    }
    return message;
}

// Every message the editor sends is an object with a name, and survives the trip through JSON.
void checkSent (QueltoProcessor& p, const juce::var& m)
{
    const auto text = juce::JSON::toString (m, true);
    record (text);
    check (m.isObject() && m["t"].isString() && m["t"].toString().isNotEmpty(), "the editor sent a message without a name");
    const auto again = juce::JSON::parse (text);
    check (again.isObject() && again["t"] == m["t"], "a message of the editor does not survive JSON");

    if (m["t"] == "state")
    {
        const auto* values = m["p"].getDynamicObject();
        check (values != nullptr && values->getProperties().size() == (int) paramDescs().size(), "a state message lacks parameters");
        for (const auto& property : values->getProperties())
            check (property.value.isString() || std::isfinite ((double) property.value), "a state message holds a value that is not finite");
        check ((int) m["mat"] == p.currentMaterial && (int) m["pre"] == p.currentPreset, "a state message names another preset");
    }
}

juce::String fileListText()
{
    const auto& file = userPresetFile();
    if (! file.existsAsFile())
        return juce::JSON::toString (juce::var (juce::Array<juce::var>()), true);
    const auto parsed = juce::JSON::parse (file.loadFileAsString());
    return juce::JSON::toString (parsed.isArray() ? parsed : juce::var (juce::Array<juce::var>()), true);
}
} // namespace

int pageMessages (const uint8_t* data, size_t size)
{
    userPresetFile().deleteFile();
    auto& p = freshPreparedProcessor();
    auto& bridge = freshBridge ([&] (const juce::var& m) { checkSent (p, m); });

    auto deliver = [&] (const juce::var& message)
    {
        noThrow ([&] { bridge.handlePageEvent (message); });
        // The notes the page queued are played, and the editor's tick runs as its timer would.
        juce::MidiBuffer midi;
        processAndCheck (p, 256, midi);
        noThrow ([&] { bridge.tick(); });
    };

    const bool jsonText = size > 0 && (data[0] == '{' || data[0] == '[' || data[0] == '"' || data[0] == ' ');
    if (jsonText)
    {
        // The browser hands over whole characters only.
        if (! juce::CharPointer_UTF8::isValidString (reinterpret_cast<const char*> (data), (int) size))
            return 0;
        const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) size);
        for (const auto& line : juce::StringArray::fromLines (text))
            deliver (juce::JSON::parse (line));
    }
    else
    {
        Bytes in (data, size);
        for (int k = 0; k < 16 && ! in.empty(); ++k)
            deliver (generatedMessage (in));
    }

    checkParameters (p);
    checkStateReadable (p);
    check (juce::JSON::toString (juce::var (p.userPresets), true) == fileListText(), "the user presets in memory and in the file differ");
    return 0;
}
} // namespace qfuzz
