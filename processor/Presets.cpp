#include "processor/QueltoProcessor.h"

#include "BinaryData.h"

#include <cmath>

namespace
{
// A value outside the shape table counts as the string, as it does for the worker and the texts.
int shapeIndexOf (float rawShape)
{
    const int shape = truncateToInt (rawShape);
    return shape >= 0 && shape < quelto::numShapes ? shape : 0;
}

// A text such as "nan" would otherwise reach the host as a NaN parameter value.
double numberOf (const juce::var& value)
{
    const double v = value;
    return std::isnan (v) ? 0.0 : v;
}

// JUCE's JSON reader recurses once for every level of nesting, so a file nested deep enough would
// overflow the stack (a preset file has three levels): text nested deeper than this counts as
// malformed.
constexpr int maxJsonNesting = 100;

bool nestsTooDeep (const juce::String& json)
{
    int depth = 0;
    juce::juce_wchar quote = 0;
    bool escaped = false;
    for (auto p = json.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (quote != 0)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == quote)
                quote = 0;
        }
        else if (c == '"' || c == '\'')
        {
            quote = c;
        }
        else if (c == '[' || c == '{')
        {
            if (++depth > maxJsonNesting)
                return true;
        }
        else if (c == ']' || c == '}')
        {
            --depth;
        }
    }
    return false;
}

// What the player has set for the performance, which a preset must not take away.
bool isPerformanceKey (const juce::Identifier& key)
{
    static const juce::Identifier keys[] = { "bendRange", "bendMode", "pedal", "vol" };
    for (const auto& k : keys)
        if (key == k)
            return true;
    return false;
}
} // namespace

void QueltoProcessor::parseFactoryBank()
{
    int size = 0;
    const char* data = BinaryData::getNamedResource ("presets_json", size);
    const auto text = data != nullptr && size > 0 && data[0] != 0 ? juce::String::fromUTF8 (data, size) : juce::String();

    const auto root = juce::JSON::parse (text);
    factoryDefaults = root.getProperty ("defaults", {});

    if (const auto* materials = root.getProperty ("materials", {}).getArray())
    {
        for (const auto& m : *materials)
        {
            FactoryMaterial material;
            material.id = m.getProperty ("id", {}).toString();
            material.name = m.getProperty ("name", {}).toString();
            if (const auto* presets = m.getProperty ("presets", {}).getArray())
                material.presets = *presets;
            factoryMaterials.push_back (std::move (material));
        }
    }
}

juce::File QueltoProcessor::userPresetFile() const
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile ("Quelto")
        .getChildFile ("UserPresets.json");
}

void QueltoProcessor::reloadUserPresets()
{
    userPresets.clear();

    const auto file = userPresetFile();
    if (! file.existsAsFile())
        return;

    const auto text = file.loadFileAsString();
    if (nestsTooDeep (text))
        return;

    const auto parsed = juce::JSON::parse (text);
    if (const auto* list = parsed.getArray())
        userPresets = *list;
}

void QueltoProcessor::saveUserPresets()
{
    const auto file = userPresetFile();
    file.getParentDirectory().createDirectory();

    const auto text = juce::JSON::toString (juce::var (userPresets), false);

    // Written beside the target and swapped in whole: another instance reading the file never sees
    // half a list.
    juce::TemporaryFile temp (file, juce::TemporaryFile::useHiddenFile);
    bool written = false;
    {
        juce::FileOutputStream out (temp.getFile(), 16384);
        if (out.openedOk())
        {
            written = out.writeText (text, false, false, "\r\n");
            out.flush();
            written = written && out.getStatus().wasOk();
        }
    }

    // A write that failed part-way (a full disk) must not replace the presets saved before.
    if (written)
        temp.overwriteTargetFileWithTemporary();
}

bool QueltoProcessor::selectPreset (int material, int preset, std::optional<int> keepChangedAfter)
{
    const int numMaterials = (int) factoryMaterials.size();

    if (material >= 0 && material < numMaterials)
    {
        const auto& presets = factoryMaterials[(size_t) material].presets;
        if (preset < 0 || preset >= presets.size())
            return false;
        applyPresetParams (presets.getReference (preset).getProperty ("p", {}), keepChangedAfter);
    }
    else if (material == numMaterials && preset >= 0 && preset < userPresets.size())
    {
        // A user preset sounds on top of the factory defaults, never on top of whatever was current.
        auto* merged = new juce::DynamicObject();
        const juce::var keepAlive (merged);
        if (const auto* defaults = factoryDefaults.getDynamicObject())
            for (const auto& entry : defaults->getProperties())
                merged->setProperty (entry.name, entry.value);
        if (const auto* p = userPresets.getReference (preset).getProperty ("p", {}).getDynamicObject())
            for (const auto& entry : p->getProperties())
                merged->setProperty (entry.name, entry.value);
        applyPresetParams (keepAlive, keepChangedAfter);
    }
    else
    {
        return false;
    }

    currentMaterial = material;
    currentPreset = preset;
    ++stateCounter;
    return true;
}

juce::var QueltoProcessor::paramsObject() const
{
    auto* object = new juce::DynamicObject();
    const juce::var result (object);

    const int shapeIndex = shapeIndexOf (raw (idxShape));
    const auto& shape = quelto::shapeTable[shapeIndex];
    const auto& descs = paramDescs();

    for (size_t i = 0; i < descs.size(); ++i)
    {
        const auto& row = descs[i];
        const float r = raw ((int) i);

        switch (row.kind)
        {
            case intParam:
                object->setProperty (row.id, (int) std::round (r));
                break;

            case choiceParam:
            {
                const int index = juce::jlimit (0, (int) row.choiceIds.size() - 1, truncateToInt (r));
                const auto& choice = row.choiceIds[(size_t) index];
                object->setProperty (row.id, row.numericChoice ? juce::var (choice.getIntValue()) : juce::var (choice));
                break;
            }

            case shapeParam:
            {
                double a = shape.min + (shape.max - shape.min) * (double) r;
                if (quelto::isContinuousShape (shapeIndex))
                {
                    const double q = shape.step * 0.01;
                    a = std::round (a / q) * q;
                }
                else
                {
                    a = std::floor (a + 0.5);
                }
                object->setProperty (row.id, a);
                break;
            }

            default:
                // Six decimals: the float nearest 0.707 is saved as 0.707, not as 0.70700001716.
                object->setProperty (row.id, juce::String ((double) r, 6).getDoubleValue());
                break;
        }
    }

    return result;
}

void QueltoProcessor::setParam (const juce::String& id, const juce::var& value)
{
    const int index = paramRowOf (id);
    if (index < 0)
        return;

    auto* parameter = valueTreeState.getParameter (id);
    if (parameter == nullptr)
        return;

    const auto& row = paramDescs()[(size_t) index];
    float normalised = 0.0f;

    switch (row.kind)
    {
        case shapeParam:
        {
            // The shape is read now, so that a "shape" set just before is already in force.
            const auto& shape = quelto::shapeTable[shapeIndexOf (raw (idxShape))];
            normalised = (float) juce::jlimit (0.0, 1.0, (numberOf (value) - shape.min) / (shape.max - shape.min));
            break;
        }

        case choiceParam:
        {
            const auto text = value.isString() ? value.toString() : juce::String (truncateToInt (numberOf (value)));
            int choice = 0;
            for (size_t i = 0; i < row.choiceIds.size(); ++i)
            {
                if (row.choiceIds[i] == text)
                {
                    choice = (int) i;
                    break;
                }
            }
            normalised = parameter->convertTo0to1 ((float) choice);
            break;
        }

        default:
        {
            const auto& range = parameter->getNormalisableRange();
            const float v = juce::jlimit (range.start, range.end, (float) numberOf (value));
            normalised = juce::jlimit (0.0f, 1.0f, range.convertTo0to1 (v));
            break;
        }
    }

    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost (normalised);
    parameter->endChangeGesture();
}

void QueltoProcessor::applyPresetParams (const juce::var& p, std::optional<int> keepChangedAfter)
{
    const auto* object = p.getDynamicObject();
    if (object == nullptr)
        return;

    const auto kept = [&] (int row) { return keepChangedAfter.has_value() && row >= 0 && changedAfter (row, *keepChangedAfter); };
    // "A" is in the units of its shape: a shape that stays keeps its "A" as well.
    const bool keepShape = kept (idxShape);

    // "A" is read in the units of the shape, so the shape goes first.
    const juce::Identifier shapeKey ("shape");
    if (object->hasProperty (shapeKey) && ! keepShape)
        setParam (shapeKey.toString(), object->getProperty (shapeKey));

    for (const auto& entry : object->getProperties())
    {
        const auto id = entry.name.toString();
        const int row = paramRowOf (id);
        if (entry.name == shapeKey || isPerformanceKey (entry.name) || kept (row) || (row == idxA && keepShape))
            continue;
        setParam (id, entry.value);
    }
}
