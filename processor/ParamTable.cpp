/*
 * Defines the parameters in one table and derives from it the host's layout, the texts shown for
 * values and the lookup from id to row. The row order is a contract: ParamIndex, the rawParams
 * slots and the host's indices all count by it. createLayout walks the table once and gives each
 * row a JUCE parameter of its kind, with range conversions and text functions that are called back
 * later.
 */
#include "processor/ParamTable.h"

#include "processor/QueltoProcessor.h"
#include "processor/dsp/BodyTable.h"
#include "shapes/ShapeTypes.h"

#include <cmath>

namespace
{
ParamDesc floatRow (const char* id, const char* name, float min, float max, float def, bool logRange = false)
{
    return { id, name, floatParam, min, max, def, logRange, {}, {}, false };
}

// The default is an index into the lists, and min and max are unused for this kind. Both lists
// need the same length and order: the host shows the names, while presets store the ids. With
// numericChoice an id such as "12" is saved as the number 12.
ParamDesc choiceRow (const char* id, const char* name, int def, std::vector<juce::String> ids,
                     std::vector<juce::String> names, bool numericChoice = false)
{
    return { id, name, choiceParam, 0.0f, 0.0f, (float) def, false, std::move (ids), std::move (names), numericChoice };
}

// Collects one text field from every row of a table. The array is taken by reference, so its size
// is deduced and a longer table needs no change here.
template <typename Row, size_t size>
std::vector<juce::String> column (const Row (&table)[size], const char* Row::*field)
{
    std::vector<juce::String> result;
    for (const auto& row : table)
        result.emplace_back (row.*field);
    return result;
}
} // namespace

std::vector<juce::String> shapeChoiceIds() { return column (quelto::shapeTable, &quelto::ShapeInfo::id); }
std::vector<juce::String> shapeChoiceNames() { return column (quelto::shapeTable, &quelto::ShapeInfo::name); }
std::vector<juce::String> bodyChoiceIds() { return column (quelto::bodyTable, &quelto::BodyInfo::id); }
std::vector<juce::String> bodyChoiceNames() { return column (quelto::bodyTable, &quelto::BodyInfo::name); }

const std::vector<ParamDesc>& paramDescs()
{
    // Built on the first call and shared from then on, so references to its rows stay valid. A row
    // must sit at the position of its ParamIndex entry: "oct" is the fifth row and idxOct is 4.
    // Inserting or moving a row in only one of the two places would make raw() read another
    // parameter.
    static const std::vector<ParamDesc> table {
        choiceRow ("shape", "Shape", 0, shapeChoiceIds(), shapeChoiceNames()),
        { "A", "Shape param", shapeParam, 0.0f, 1.0f, 0.0f, false, {}, {}, false },
        floatRow ("stretch", "Stretch", 0.5f, 2.0f, 1.0f),
        floatRow ("warp", "Split (cents)", 0.0f, 30.0f, 0.0f),
        { "oct", "Octave", intParam, -3.0f, 3.0f, 0.0f, false, {}, {}, false },
        choiceRow ("exc", "Exciter", 0,
                   { "mallet", "pluck", "bounce", "bow", "rub", "scrape" },
                   { "Mallet", "Pluck", "Bounce", "Bow", "Rub", "Scrape" }),
        floatRow ("hard", "Hardness", 0.0f, 1.0f, 0.5f),
        floatRow ("swell", "Swell", 0.0f, 1.0f, 0.3f),
        floatRow ("pos", "Strike point", 0.0f, 1.0f, 0.3f),
        floatRow ("pick", "Listen point", 0.0f, 1.0f, 0.2f),
        floatRow ("micClose", "Mic: Close", 0.0f, 1.0f, 0.707f),
        floatRow ("mic2m", "Mic: 2 Meter", 0.0f, 1.0f, 0.3f),
        floatRow ("micAud", "Mic: Audience", 0.0f, 1.0f, 0.4f),
        floatRow ("micAmb", "Mic: Ambience", 0.0f, 1.0f, 0.15f),
        floatRow ("room", "Hall decay", 0.3f, 12.0f, 2.5f, true),
        floatRow ("roomDamp", "Hall darkness", 0.0f, 1.0f, 0.5f),
        floatRow ("decay", "Decay", 0.05f, 120.0f, 2.0f, true),
        floatRow ("hf", "Treble loss", 0.0f, 2.0f, 0.8f),
        floatRow ("bright", "Dark tilt", -0.5f, 1.5f, 0.3f),
        floatRow ("grain", "Grain (cents)", 0.0f, 50.0f, 3.0f),
        floatRow ("release", "Damper", 0.0f, 1.0f, 0.3f),
        floatRow ("glide", "Pitch glide", -0.3f, 0.3f, 0.0f),
        choiceRow ("body", "Body", 0, bodyChoiceIds(), bodyChoiceNames()),
        floatRow ("bodyMix", "Body mix", 0.0f, 1.0f, 0.3f),
        floatRow ("width", "Width", 0.0f, 1.0f, 0.6f),
        floatRow ("vol", "Volume", 0.0f, 1.5f, 0.8f),
        choiceRow ("mod", "Mod wheel", 0,
                   { "vibrato", "damp", "stretch", "excite" },
                   { "Vibrato", "Damp (mute)", "Stretch geometry", "Bow / rub pressure" }),
        choiceRow ("bendRange", "Bend range", 1,
                   { "1", "2", "3", "5", "7", "12", "24" },
                   { "1 semitone", "2 semitones", "3 semitones", "5 semitones", "7 semitones", "12 semitones",
                     "24 semitones" },
                   true),
        choiceRow ("bendMode", "Bend does", 0, { "pitch", "stretch" }, { "Pitch", "Stretch geometry" }),
        choiceRow ("pedal", "Sustain pedal", 0, { "normal", "invert" }, { "Normal", "Inverted" }),
    };
    return table;
}

int paramRowOf (const juce::String& id) noexcept
{
    const auto& descs = paramDescs();
    for (size_t i = 0; i < descs.size(); ++i)
        if (id == descs[i].id)
            return (int) i;
    return -1;
}

// Equal steps of the control multiply the value by equal factors, so both range ends must be above
// 0. For "decay", 0.05 to 120, the middle position gives 0.05 * sqrt (2400), about 2.45 s.
float logRangeFrom0To1 (float rangeStart, float rangeEnd, float normalised)
{
    return rangeStart * std::pow (rangeEnd / rangeStart, normalised);
}

// The inverse of logRangeFrom0To1. Written as a negation, the test below also sends NaN to 0.
float logRangeTo0To1 (float rangeStart, float rangeEnd, float value)
{
    // Only typed text can bring a value at or below 0 here; it maps to the range start.
    if (! (value > 0.0f))
        return 0.0f;
    // A "decay" of 2 s gives log (40) / log (2400), about 0.474. The limit catches values outside
    // the range.
    return juce::jlimit (0.0f, 1.0f, std::log (value / rangeStart) / std::log (rangeEnd / rangeStart));
}

// The id is captured by value, because the returned function outlives the argument.
ValueToText formatParamValue (const juce::String& id)
{
    return [id] (float value, int) -> juce::String
    {
        const double v = value;

        if (id.startsWith ("mic"))
        {
            // Levels are shown as decibels of 2 * v * v: 1.0 reads +6.0 dB and 0.3 reads -14.9 dB.
            // Below about 0.022 the text is "off", which also keeps 0 away from the logarithm.
            const double p = 2.0 * v * v;
            if (p < 0.001)
                return "off";
            // Rounded before the sign is chosen, so a level that rounds to zero gets no plus.
            const double d = std::round (std::log10 (p) * 20.0 * 10.0) / 10.0;
            return juce::String (d > 0.0 ? "+" : "") + juce::String (d, 1) + " dB";
        }

        if (id == "decay" || id == "room")
            return juce::String (v, v < 10.0 ? 2 : 0) + " s";

        if (id == "warp" || id == "grain")
            return juce::String (v, 1);

        return juce::String (v, 2);
    };
}

// The pointer is kept in the returned function and followed on each call, so the processor must
// outlive the parameter that holds it.
ValueToText formatShapeParam (const QueltoProcessor* processor)
{
    return [processor] (float value, int) -> juce::String
    {
        // Read anew for each text, so the same value of "A" reads differently once the shape
        // changes. An empty slot or an index outside the table counts as shape 0.
        const auto* shapeValue = processor->rawParams[idxShape];
        int shape = shapeValue != nullptr ? truncateToInt (shapeValue->load()) : 0;
        if (shape < 0 || shape >= quelto::numShapes)
            shape = 0;

        const auto& row = quelto::shapeTable[shape];
        // The host's 0 to 1 is spread over the shape's own range: with a range of 2 to 6, 0.5
        // would read as 4.
        const double a = row.min + (row.max - row.min) * (double) value;

        // Shapes that are not continuous show a whole number, rounded half up as in paramsObject,
        // so the text matches what a preset saves.
        const auto number = quelto::isContinuousShape (shape) ? juce::String (a, shape == 0 ? 4 : 3)
                                                               : juce::String ((int) std::floor (a + 0.5));
        return juce::String (row.name) + " " + number;
    };
}

juce::AudioProcessorValueTreeState::ParameterLayout QueltoProcessor::createLayout (QueltoProcessor* processor)
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    // Parameters are added in table order, which makes the row number the host's parameter index.
    for (const auto& row : paramDescs())
    {
        const juce::ParameterID pid { row.id, 1 };

        switch (row.kind)
        {
            case choiceParam:
            {
                juce::StringArray names;
                for (const auto& name : row.choiceNames)
                    names.add (name);
                // The parameter's plain value is the index of the choice, which is why choice rows
                // are read through truncateToInt elsewhere.
                layout.add (std::make_unique<juce::AudioParameterChoice> (pid, row.name, names, (int) row.def));
                break;
            }

            case intParam:
                layout.add (std::make_unique<juce::AudioParameterInt> (pid, row.name, (int) row.min, (int) row.max,
                                                                       (int) row.def));
                break;

            case shapeParam:
                // The range stays 0 to 1 for every shape, since a host expects a fixed range; only
                // the text changes to the shape's units.
                layout.add (std::make_unique<juce::AudioParameterFloat> (
                    pid, row.name, juce::NormalisableRange<float> (0.0f, 1.0f, 0.0f, 1.0f), row.def,
                    juce::AudioParameterFloatAttributes().withStringFromValueFunction (formatShapeParam (processor))));
                break;

            default:
            {
                // Logarithmic rows convert through the two functions above. The others are linear:
                // an interval of 0 means no snapping, and a skew of 1 no curve.
                const auto range = row.logRange
                                       ? juce::NormalisableRange<float> (row.min, row.max, logRangeFrom0To1, logRangeTo0To1)
                                       : juce::NormalisableRange<float> (row.min, row.max, 0.0f, 1.0f);
                layout.add (std::make_unique<juce::AudioParameterFloat> (
                    pid, row.name, range, row.def,
                    juce::AudioParameterFloatAttributes().withStringFromValueFunction (formatParamValue (row.id))));
                break;
            }
        }
    }

    return layout;
}
