/*
 * Compares the parameters the processor gives to the host with a second table kept here, then
 * checks the texts and scales built on them. A value takes three forms: normalised from 0 to 1 as
 * the host sees it, plain as rawParams holds it, and the text shown to the user. The shape
 * parameter is the exception: its plain value stays normalised, and the shape selected at that
 * moment gives it a unit, so the shape has to be set before its text is read.
 */
#include "ProcessorTestUtil.h"

#include "processor/dsp/BodyTable.h"

using ptest::param;
using ptest::setPlain;

namespace
{
struct Row
{
    int index;
    const char* id;
    const char* name;
    int kind;
    // In plain units; for a choice it is the index in the list, so 1 for bendRange means the
    // second entry, shown as "2 semitones".
    float def;
};

// Kept apart from paramDescs(), so that a change of id, order or default there fails here. Saved
// states find a parameter by its id, so a renamed one would no longer be found in them.
const Row expectedRows[] = {
    { idxShape, "shape", "Shape", choiceParam, 0 },
    { idxA, "A", "Shape param", shapeParam, 0 },
    { idxStretch, "stretch", "Stretch", floatParam, 1 },
    { idxWarp, "warp", "Split (cents)", floatParam, 0 },
    { idxOct, "oct", "Octave", intParam, 0 },
    { idxExc, "exc", "Exciter", choiceParam, 0 },
    { idxHard, "hard", "Hardness", floatParam, 0.5f },
    { idxSwell, "swell", "Swell", floatParam, 0.3f },
    { idxPos, "pos", "Strike point", floatParam, 0.3f },
    { idxPick, "pick", "Listen point", floatParam, 0.2f },
    { idxMicClose, "micClose", "Mic: Close", floatParam, 0.707f },
    { idxMic2m, "mic2m", "Mic: 2 Meter", floatParam, 0.3f },
    { idxMicAud, "micAud", "Mic: Audience", floatParam, 0.4f },
    { idxMicAmb, "micAmb", "Mic: Ambience", floatParam, 0.15f },
    { idxRoom, "room", "Hall decay", floatParam, 2.5f },
    { idxRoomDamp, "roomDamp", "Hall darkness", floatParam, 0.5f },
    { idxDecay, "decay", "Decay", floatParam, 2 },
    { idxHf, "hf", "Treble loss", floatParam, 0.8f },
    { idxBright, "bright", "Dark tilt", floatParam, 0.3f },
    { idxGrain, "grain", "Grain (cents)", floatParam, 3 },
    { idxRelease, "release", "Damper", floatParam, 0.3f },
    { idxGlide, "glide", "Pitch glide", floatParam, 0 },
    { idxBody, "body", "Body", choiceParam, 0 },
    { idxBodyMix, "bodyMix", "Body mix", floatParam, 0.3f },
    { idxWidth, "width", "Width", floatParam, 0.6f },
    { idxVol, "vol", "Volume", floatParam, 0.8f },
    { idxMod, "mod", "Mod wheel", choiceParam, 0 },
    { idxBendRange, "bendRange", "Bend range", choiceParam, 1 },
    { idxBendMode, "bendMode", "Bend does", choiceParam, 0 },
    { idxPedal, "pedal", "Sustain pedal", choiceParam, 0 },
};

class ParamTableTest : public testing::Test
{
protected:
    // Construction loads the first factory preset; these tests look at the table's own defaults.
    ParamTableTest()
    {
        // Both calls work on the normalised scale, so the default needs no conversion.
        for (auto* parameter : p->getParameters())
            parameter->setValueNotifyingHost (parameter->getDefaultValue());
    }

    std::unique_ptr<QueltoProcessor> p = std::make_unique<QueltoProcessor>();
};
} // namespace

TEST_F (ParamTableTest, LayoutHoldsTheThirtyParametersInTableOrderWithTheirDefaults)
{
    const auto& params = p->getParameters();
    ASSERT_EQ (params.size(), numParams);
    ASSERT_EQ (std::size (expectedRows), (size_t) numParams);

    for (const auto& row : expectedRows)
    {
        SCOPED_TRACE (row.id);
        const auto& desc = paramDescs()[(size_t) row.index];
        EXPECT_STREQ (desc.id, row.id);
        EXPECT_EQ (desc.kind, row.kind);

        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (params[row.index]);
        ASSERT_NE (ranged, nullptr);
        EXPECT_EQ (ranged->getParameterID(), row.id);
        EXPECT_EQ (ranged->getVersionHint(), 1);
        EXPECT_EQ (ranged->getName (100), row.name);
        EXPECT_EQ (ranged->getLabel(), "");
        EXPECT_NEAR (ranged->convertFrom0to1 (ranged->getDefaultValue()), row.def, 1e-6);
        // The cached pointer has to be the tree's own atomic, since a copy would stop following
        // the host. Two null pointers would also be equal, hence the check that follows before the
        // value is loaded.
        EXPECT_EQ (p->rawParams[row.index], p->valueTreeState.getRawParameterValue (row.id));
        ASSERT_NE (p->rawParams[row.index], nullptr);
        EXPECT_NEAR (p->rawParams[row.index]->load(), row.def, 1e-6);

        // The default branch takes floatParam and shapeParam: the shape parameter is an ordinary
        // float to the host.
        switch (row.kind)
        {
            case choiceParam: EXPECT_NE (dynamic_cast<juce::AudioParameterChoice*> (ranged), nullptr); break;
            case intParam: EXPECT_NE (dynamic_cast<juce::AudioParameterInt*> (ranged), nullptr); break;
            default: EXPECT_NE (dynamic_cast<juce::AudioParameterFloat*> (ranged), nullptr); break;
        }
    }
}

TEST_F (ParamTableTest, ChoiceListsComeFromTheirTables)
{
    // A saved state holds a choice as its index, so an entry that moves in a list changes what
    // older states mean. Spot checks at fixed places catch that.
    const auto& shape = paramDescs()[idxShape];
    ASSERT_EQ (shape.choiceIds.size(), (size_t) quelto::numShapes);
    EXPECT_EQ (shape.choiceIds[11], "nCube");
    EXPECT_EQ (shape.choiceNames[19], "Chaos Billiard");

    const auto& body = paramDescs()[idxBody];
    ASSERT_EQ (body.choiceIds.size(), (size_t) quelto::numBodies);
    EXPECT_EQ (body.choiceIds[4], "soundboard");
    EXPECT_EQ (body.choiceNames[5], "Metal Tank");

    auto& choice = dynamic_cast<juce::AudioParameterChoice&> (param (*p, idxBody));
    EXPECT_EQ (choice.choices, juce::StringArray ({ "None", "Wood Frame", "Box", "Guitar Body", "Soundboard", "Metal Tank", "Cave" }));

    // A numeric choice has numbers for ids and appears as a number in presets. Bend range is the
    // one parameter of this kind: index 5 stands for 12.
    int numeric = 0;
    for (const auto& row : paramDescs())
        numeric += row.numericChoice ? 1 : 0;
    EXPECT_EQ (numeric, 1);
    EXPECT_TRUE (paramDescs()[idxBendRange].numericChoice);
    EXPECT_EQ (paramDescs()[idxBendRange].choiceIds[5], "12");
}

TEST_F (ParamTableTest, DefaultTextsComeFromTheTextFunctionsAndJuce)
{
    const std::pair<int, const char*> cases[] = {
        { idxMicClose, "-0.0 dB" }, { idxDecay, "2.00 s" },      { idxRoom, "2.50 s" },   { idxGrain, "3.0" },
        { idxStretch, "1.00" },     { idxBendRange, "2 semitones" }, { idxOct, "0" },    { idxExc, "Mallet" },
        { idxA, "String 0.0000" },
    };
    for (const auto& [index, text] : cases)
        EXPECT_EQ (param (*p, index).getCurrentValueAsText(), text) << paramDescs()[(size_t) index].id;
}

TEST (ParamValueText, FloatTexts)
{
    struct Case
    {
        const char* id;
        float value;
        const char* text;
    };
    // The microphone rows fit 20 * log10 (2 * value * value). For 0.5 that is 20 * log10 (0.5), or
    // -6.0 dB; for 0.707 it is just below 0, hence "-0.0". The text turns to "off" once 2 * value
    // * value falls below 0.001: 0.0223 gives 0.00099 and 0.0224 gives 0.00100. For times, the
    // unrounded value picks the format: 9.999 is below 10, so it gets two decimals and reads
    // "10.00 s".
    const Case cases[] = {
        { "micClose", 0.707f, "-0.0 dB" }, // rounds to a negative zero: keeps its sign, gets no "+"
        { "micClose", 1.0f, "+6.0 dB" },
        { "mic2m", 0.5f, "-6.0 dB" },
        { "micAud", 0.3f, "-14.9 dB" },
        { "micAmb", 0.15f, "-26.9 dB" },
        { "micAmb", 0.0223f, "off" },
        { "micAmb", 0.0224f, "-60.0 dB" },
        { "micClose", 0.0f, "off" },
        { "decay", 2.0f, "2.00 s" },
        { "decay", 9.999f, "10.00 s" },
        { "decay", 10.0f, "10 s" },
        { "decay", 120.0f, "120 s" },
        { "decay", 10.5f, "10.5 s" },
        { "room", 37.41592f, "37.4159 s" },
        { "room", 2.5f, "2.50 s" },
        { "warp", 0.0f, "0.0" },
        { "grain", 3.0f, "3.0" },
        { "stretch", 1.0f, "1.00" },
        { "bright", -0.5f, "-0.50" },
        { "vol", 0.8f, "0.80" },
        { "Mic", 1.0f, "1.00" }, // the id tests are case-sensitive
    };
    for (const auto& c : cases)
        EXPECT_EQ (formatParamValue (c.id) (c.value, 0), c.text) << c.id << " " << c.value;
}

TEST_F (ParamTableTest, ShapeParamTextIsInTheCurrentShapesUnits)
{
    struct Case
    {
        int shape;
        float value;
        const char* text;
    };
    // One normalised value means something else for each shape: 0.5 is 4.000 for the tuned bar,
    // which runs as 2 + 4 * value, and 4.5 for the cube, where a whole number is shown.
    const Case cases[] = {
        { 0, 0.01f, "String 0.0005" },
        { 2, 0.5f, "Tuned Bar 4.000" },
        { 11, 0.5f, "N-Cube 5" }, // 4.5 rounds up
        { 19, 1.0f, "Chaos Billiard 99" },
        { 18, 0.0f, "Reciprocal 3" },
        { 9, 0.275f, "Bell 1.183" },
    };
    auto& a = param (*p, idxA);
    for (const auto& c : cases)
    {
        setPlain (*p, idxShape, (float) c.shape);
        EXPECT_EQ (a.getText (c.value, 64), c.text);
    }

    // A shape value outside the table reads as the first shape.
    p->rawParams[idxShape]->store (25.0f);
    // The value goes straight into the atomic, past the parameter, whose own range ends at its
    // last choice.
    EXPECT_EQ (a.getText (0.01f, 64), "String 0.0005");
    p->rawParams[idxShape]->store (-1.0f);
    EXPECT_EQ (a.getText (0.01f, 64), "String 0.0005");
}

TEST (LogRange, EndsMiddleAndInverse)
{
    EXPECT_FLOAT_EQ (logRangeFrom0To1 (0.3f, 12.0f, 0.0f), 0.3f);
    EXPECT_FLOAT_EQ (logRangeFrom0To1 (0.3f, 12.0f, 1.0f), 12.0f);
    EXPECT_FLOAT_EQ (logRangeFrom0To1 (0.05f, 120.0f, 0.0f), 0.05f);
    EXPECT_FLOAT_EQ (logRangeFrom0To1 (0.05f, 120.0f, 1.0f), 120.0f);
    // Halfway on a log scale is the geometric mean of the ends: the root of 0.3 * 12 is 1.897, and
    // the root of 0.05 * 120 is 2.449. The way back divides logarithms: log (2.5 / 0.3) / log (12
    // / 0.3) = 0.5748.
    EXPECT_NEAR (logRangeFrom0To1 (0.3f, 12.0f, 0.5f), 1.897f, 1e-3);
    EXPECT_NEAR (logRangeFrom0To1 (0.05f, 120.0f, 0.5f), 2.449f, 1e-3);
    EXPECT_NEAR (logRangeTo0To1 (0.3f, 12.0f, 2.5f), 0.5748f, 1e-4);
    EXPECT_NEAR (logRangeTo0To1 (0.05f, 120.0f, 2.0f), 0.4740f, 1e-4);

    for (float t : { 0.0f, 0.1f, 0.37f, 0.5f, 0.9f, 1.0f })
        EXPECT_NEAR (logRangeTo0To1 (0.05f, 120.0f, logRangeFrom0To1 (0.05f, 120.0f, t)), t, 1e-6);

    // Typed text at or below 0 maps to the range start.
    EXPECT_EQ (logRangeTo0To1 (0.3f, 12.0f, 0.0f), 0.0f);
    // A logarithm gives no finite number for these values, so they have to be caught before it is
    // taken.
    EXPECT_EQ (logRangeTo0To1 (0.3f, 12.0f, -4.0f), 0.0f);
}

TEST_F (ParamTableTest, LogParametersUseTheLogMapping)
{
    auto& decay = param (*p, idxDecay);
    EXPECT_NEAR (decay.getDefaultValue(), 0.4740f, 1e-4);
    EXPECT_NEAR (decay.convertFrom0to1 (0.5f), 2.449f, 1e-3);
    EXPECT_NEAR (param (*p, idxRoom).getDefaultValue(), 0.5748f, 1e-4);
    EXPECT_NEAR (param (*p, idxStretch).convertFrom0to1 (0.5f), 1.25f, 1e-6); // linear
}
