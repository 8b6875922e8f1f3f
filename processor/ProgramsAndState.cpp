#include "processor/QueltoProcessor.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

namespace
{
// The material that holds a flat program index, and the index within it; material -1 past the end.
// A negative index lands in the first material with a negative preset, which selects nothing.
std::pair<int, int> locateProgram (const std::vector<FactoryMaterial>& materials, int index)
{
    int remaining = index;
    for (size_t k = 0; k < materials.size(); ++k)
    {
        const int count = materials[k].presets.size();
        if (count > remaining)
            return { (int) k, remaining };
        remaining -= count;
    }
    return { -1, 0 };
}

// JUCE's XML reader recurses once for every level of elements (a state has two).
constexpr int maxXmlNesting = 100;

// Whether elements open inside each other deeper than maxXmlNesting, counted as JUCE's reader goes:
// every start tag that does not end in "/>" opens a level, every end tag closes one, and comments and
// CDATA sections hold no tags.
bool nestsTooDeep (std::string_view text)
{
    int depth = 0;
    for (size_t i = text.find ('<'); i != std::string_view::npos; i = text.find ('<', i + 1))
    {
        const auto rest = text.substr (i);
        if (rest.substr (0, 4) == "<!--" || rest.substr (0, 9) == "<![CDATA[")
        {
            i = text.find (rest[2] == '-' ? "-->" : "]]>", i);
            if (i == std::string_view::npos)
                break;
            continue;
        }
        if (rest.substr (0, 2) == "</")
        {
            --depth;
            continue;
        }

        char quote = 0;
        size_t end = i + 1;
        for (; end < text.size(); ++end)
        {
            const char c = text[end];
            if (quote != 0)
                quote = c == quote ? 0 : quote;
            else if (c == '"' || c == '\'')
                quote = c;
            else if (c == '>')
                break;
        }
        if (text[end - 1] != '/' && ++depth > maxXmlNesting)
            return true;
        i = end;
    }
    return false;
}

// Whether JUCE's XML reader can be given the text of a state block, up to its end or a zero byte.
// The reader trusts the lead byte of a UTF-8 sequence and steps past the end of text that is not
// whole sequences; it takes a character written longer than UTF-8 allows, or beyond U+10FFFF, and
// the next save writes it as a sequence that no load reads back; it loops forever on a processing
// instruction that text follows inside an element (JUCE writes none of these: its only processing
// instruction is the declaration); and it recurses for every level of elements. Lone surrogates,
// which JUCE itself writes, stay readable.
bool isReadableStateText (const char* text, int numBytes)
{
    const auto* bytes = reinterpret_cast<const unsigned char*> (text);
    int end = 0;
    while (end < numBytes && bytes[end] != 0)
    {
        const unsigned char lead = bytes[end++];
        if (lead < 0x80)
            continue;
        if (lead < 0xc2 || lead > 0xf4)
            return false;
        const int continuations = lead < 0xe0 ? 1 : lead < 0xf0 ? 2 : 3;
        // The shortest form only: the first continuation byte's range rules out overlong forms.
        const unsigned char low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xf4 ? 0x8f : 0xbf;
        if (end >= numBytes || bytes[end] < low || bytes[end] > high)
            return false;
        for (int k = 0; k < continuations; ++k, ++end)
            if (end >= numBytes || (bytes[end] & 0xc0) != 0x80)
                return false;
    }
    const std::string_view whole (text, (size_t) end);
    return whole.find ("<?", 1) == std::string_view::npos && ! nestsTooDeep (whole);
}

// The XML of a state block, as getXmlFromBinary reads it, or nothing when its text is not readable.
std::unique_ptr<juce::XmlElement> xmlOfStateBlock (const void* data, int sizeInBytes)
{
    if (sizeInBytes > 8)
    {
        const auto length = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
        if (length > 0 && ! isReadableStateText (static_cast<const char*> (data) + 8, std::min (sizeInBytes - 8, length)))
            return {};
    }
    return juce::AudioProcessor::getXmlFromBinary (data, sizeInBytes);
}

// Whether the tree gives something twice, so that the parameter state would read one value and save
// another: an attribute twice in one element (XML allows it once, but JUCE's reader keeps every copy),
// or one parameter in two children (each applied in turn, the earlier one left in the tree).
bool givesSomethingTwice (const juce::ValueTree& tree, bool isRoot = true)
{
    std::set<juce::String> names;
    for (int i = 0; i < tree.getNumProperties(); ++i)
        if (! names.insert (tree.getPropertyName (i).toString()).second)
            return true;

    std::set<juce::String> ids;
    for (const auto& child : tree)
    {
        if (givesSomethingTwice (child, false))
            return true;
        if (isRoot && child.hasProperty ("id") && ! ids.insert (child.getProperty ("id").toString()).second)
            return true;
    }
    return false;
}
} // namespace

int QueltoProcessor::getNumPrograms()
{
    int total = 0;
    for (const auto& material : factoryMaterials)
        total += material.presets.size();
    // The worker takes MIDI program numbers modulo this count.
    return juce::jmax (1, total);
}

int QueltoProcessor::getCurrentProgram()
{
    const int material = currentMaterial.load();
    if (material < 0 || material >= (int) factoryMaterials.size())
        return 0;

    int index = 0;
    for (int k = 0; k < material; ++k)
        index += factoryMaterials[(size_t) k].presets.size();
    return index + currentPreset.load();
}

void QueltoProcessor::setCurrentProgram (int index) { selectProgram (index, std::nullopt); }

void QueltoProcessor::selectProgram (int index, std::optional<int> keepChangedAfter)
{
    const auto [material, preset] = locateProgram (factoryMaterials, index);
    if (material >= 0)
        selectPreset (material, preset, keepChangedAfter);
}

const juce::String QueltoProcessor::getProgramName (int index)
{
    const auto [material, preset] = locateProgram (factoryMaterials, index);
    if (material < 0 || preset < 0)
        return {};

    const auto& m = factoryMaterials[(size_t) material];
    return m.name + ": " + m.presets.getReference (preset).getProperty ("name", {}).toString();
}

void QueltoProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const auto xml = valueTreeState.copyState().createXml();
    if (xml == nullptr)
        return;

    xml->setAttribute ("mat", currentMaterial.load());
    xml->setAttribute ("pre", currentPreset.load());
    xml->setAttribute ("adv", advanced.load() ? 1 : 0);
    copyXmlToBinary (*xml, destData);
}

void QueltoProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto xml = xmlOfStateBlock (data, sizeInBytes);
    if (xml == nullptr || ! xml->hasTagName (valueTreeState.state.getType().toString()))
        return;

    auto tree = juce::ValueTree::fromXml (*xml);
    if (givesSomethingTwice (tree))
        return;

    // Not in the middle of a program change that the worker applies, and never undone by one that
    // arrived before it.
    const juce::ScopedLock lock (presetLock);

    // A value that is no number would reach its parameter as a NaN (JUCE clamps every other value
    // into range): it counts as missing, and the parameter takes its default.
    for (auto child : tree)
        if (std::isnan ((double) child.getProperty ("value")))
            if (auto* parameter = valueTreeState.getParameter (child.getProperty ("id").toString()))
                child.setProperty ("value", parameter->convertFrom0to1 (parameter->getDefaultValue()), nullptr);

    valueTreeState.replaceState (tree);
    currentMaterial = xml->getIntAttribute ("mat", 0);
    currentPreset = xml->getIntAttribute ("pre", 0);
    advanced = xml->getIntAttribute ("adv", 0) != 0;
    stateRestoreCount = ++stateCounter;
}
