/*
 * Tests how presets and saved states get into the parameters and out again. Factory presets, user
 * presets, host programs and MIDI program changes all end in a selected material and index plus a
 * set of parameter values, while a saved state brings back those values, both indices and the
 * advanced flag from a binary block around XML. Most tests move the processor away from the
 * expected result first, so that a call that did nothing cannot pass. Where a call must be
 * ignored, they compare a Snapshot taken before it with one taken after.
 */
#include "ProcessorTestUtil.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

using ptest::setPlain;

namespace
{
using Raw = std::array<float, numParams>;

// Plain values as the audio side reads them, except the shape parameter, which is normalised.
Raw rawValues (const QueltoProcessor& p)
{
    Raw values {};
    for (int i = 0; i < numParams; ++i)
        values[(size_t) i] = p.raw (i);
    return values;
}

// An unknown id fails the test but still returns index 0, so the caller goes on with a valid index
// and the message names the wrong id.
int indexOf (const char* id)
{
    const auto& descs = paramDescs();
    for (size_t i = 0; i < descs.size(); ++i)
        if (juce::String (descs[i].id) == id)
            return (int) i;
    ADD_FAILURE() << "no parameter " << id;
    return 0;
}

int shapeIndex (const char* id)
{
    for (int i = 0; i < quelto::numShapes; ++i)
        if (juce::String (quelto::shapeTable[i].id) == id)
            return i;
    ADD_FAILURE() << "no shape " << id;
    return 0;
}

// The var shares ownership of the new object by reference count, so nobody has to delete it.
// Properties keep the order they are given in, which the test of the key order depends on.
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [key, value] : properties)
        o->setProperty (key, value);
    return juce::var (o);
}

// The form of one entry in the user-preset list: a name to show, and under "p" the parameter
// values, which need not be complete.
juce::var preset (const juce::String& name, const juce::var& p) { return object ({ { "name", name }, { "p", p } }); }

// Counts what a host would see of the parameters: gestures and value changes.
struct HostView : juce::AudioProcessorParameter::Listener
{
    // The parameters keep a plain pointer to this listener, so it has to go before the processor
    // does. The destructor takes it off each parameter again, and the tests declare it after the
    // fixture has made the processor.
    explicit HostView (QueltoProcessor& p) : processor (p)
    {
        for (auto* param : processor.getParameters())
            param->addListener (this);
    }
    ~HostView() override
    {
        for (auto* param : processor.getParameters())
            param->removeListener (this);
    }
    // Plain ints are enough because the tests that use this view set parameters from their own
    // thread, and the listeners are called on the thread that makes the change.
    void parameterValueChanged (int, float) override { ++values; }
    void parameterGestureChanged (int, bool starting) override { ++(starting ? begins : ends); }

    QueltoProcessor& processor;
    int values = 0, begins = 0, ends = 0;
};

// Every processor here reads and writes its user presets below a home folder of its own, never the
// real user's file.
class Presets : public testing::Test
{
protected:
    // The order matters: the processor reads its user presets while it is constructed, so the
    // environment has to point to the new home before it is made.
    void SetUp() override
    {
        // A random name: test processes running side by side would pick the same first free numbered one.
        home = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("quelto-home-" + juce::Uuid().toString());
        ASSERT_TRUE (home.createDirectory());
        // JUCE finds the user's settings folder through XDG_CONFIG_HOME before HOME.
        for (const char* name : { "HOME", "XDG_CONFIG_HOME" })
            if (const char* old = std::getenv (name))
                savedEnvironment[name] = old;
        setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
        // With this variable left in place, the processor would look in the folder it names and
        // not below the new home.
        unsetenv ("XDG_CONFIG_HOME");
        p = std::make_unique<QueltoProcessor>();
    }

    void TearDown() override
    {
        // The processor goes first, while its home folder still exists and the environment still
        // leads there.
        p.reset();
        // A variable that was not set before is removed again, since an empty one is not the same
        // as none.
        for (const char* name : { "HOME", "XDG_CONFIG_HOME" })
            if (const auto it = savedEnvironment.find (name); it != savedEnvironment.end())
                setenv (name, it->second.c_str(), 1);
            else
                unsetenv (name);
        home.deleteRecursively();
    }

    juce::File presetFile() const { return home.getChildFile (".config/Quelto/UserPresets.json"); }

    // The last argument, nullptr, turns off JUCE's conversion of line ends, so the file holds
    // exactly the given text. The CR LF case and the check that reading leaves the file alone both
    // need that. A failed assertion here ends this helper but not the test that called it.
    void writePresetFile (const juce::String& text) const
    {
        ASSERT_TRUE (presetFile().getParentDirectory().createDirectory());
        ASSERT_TRUE (presetFile().replaceWithText (text, false, false, nullptr));
    }

    // Every parameter at its table default, as a host would find a fresh instance before any preset.
    void resetToTableDefaults()
    {
        for (auto* param : p->getParameters())
            param->setValueNotifyingHost (param->getDefaultValue());
    }

    juce::File home;
    std::map<std::string, std::string> savedEnvironment;
    std::unique_ptr<QueltoProcessor> p;
};

// The processor's whole observable preset state, to show that a call changed nothing.
struct Snapshot
{
    // The counter is part of the comparison, so a value that was changed and then put back is
    // noticed too. Floats are compared exactly, as an untouched value keeps its bits.
    explicit Snapshot (const QueltoProcessor& p)
        : values (rawValues (p)), counter (p.stateCounter.load()), material (p.currentMaterial.load()),
          presetIndex (p.currentPreset.load()), advanced (p.advanced.load())
    {
    }
    bool operator== (const Snapshot&) const = default;

    Raw values;
    int counter, material, presetIndex;
    bool advanced;
};
} // namespace

// ---- preset values ---------------------------------------------------------------------------

TEST_F (Presets, ParamsObjectAtTheTableDefaults)
{
    resetToTableDefaults();
    const auto o = p->paramsObject();
    const auto& props = o.getDynamicObject()->getProperties();

    ASSERT_EQ (props.size(), numParams);
    for (int i = 0; i < numParams; ++i)
        EXPECT_EQ (props.getName (i).toString(), juce::String (paramDescs()[(size_t) i].id)) << "key " << i;

    // Presets hold ids and units a person can read, not indices: the bend range is the number 2
    // although the parameter stores index 1, and the octave is a whole number.
    const std::pair<const char*, juce::var> expected[] = {
        { "shape", "string" }, { "A", 0.0 },      { "stretch", 1.0 },    { "warp", 0.0 },      { "oct", 0 },
        { "exc", "mallet" },   { "hard", 0.5 },   { "swell", 0.3 },      { "pos", 0.3 },       { "pick", 0.2 },
        { "micClose", 0.707 }, { "mic2m", 0.3 },  { "micAud", 0.4 },     { "micAmb", 0.15 },   { "room", 2.5 },
        { "roomDamp", 0.5 },   { "decay", 2.0 },  { "hf", 0.8 },         { "bright", 0.3 },    { "grain", 3.0 },
        { "release", 0.3 },    { "glide", 0.0 },  { "body", "none" },    { "bodyMix", 0.3 },   { "width", 0.6 },
        { "vol", 0.8 },        { "mod", "vibrato" }, { "bendRange", 2 }, { "bendMode", "pitch" }, { "pedal", "normal" },
    };
    for (const auto& [key, value] : expected)
    {
        const auto& got = o[key];
        EXPECT_TRUE (got == value) << key << " is " << got.toString();
        // Exactly the double of the text: 0.707 comes back as 0.707, not as the float nearest to it.
        if (value.isDouble())
        {
            EXPECT_EQ ((double) got, (double) value) << key;
        }
    }
    // The comparison of two vars above lets an int equal a double of the same value, so the types
    // need a check of their own.
    EXPECT_TRUE (o["oct"].isInt());
    EXPECT_TRUE (o["bendRange"].isInt());
    EXPECT_TRUE (o["exc"].isString());
}

TEST_F (Presets, ShapeParameterIsWrittenInTheShapesUnitsOnItsGrid)
{
    struct Case
    {
        const char* shape;
        float normalised;
        double expected;
        double grid;
    };
    // The normalised value is first turned into the shape's units and then rounded to the step in
    // the last column. For nCube the units run as 1 + 7 * value: 0.5 gives 4.5, which rounds up to
    // 5, and 3/7 gives 4.
    const Case cases[] = {
        { "bell", 0.275f, 1.183, 0.00001 },   { "nCube", 0.5f, 5.0, 1.0 },      { "nCube", 3.0f / 7.0f, 4.0, 1.0 },
        { "string", 0.008f, 0.0004, 1e-6 },   { "tunedBar", 0.5f, 4.0, 0.0001 }, { "chaos", 1.0f, 99.0, 1.0 },
        { "torus", 0.3091f, 1.6182, 0.00001 }, { "recip", 0.0f, 3.0, 1.0 },
    };
    for (const auto& c : cases)
    {
        setPlain (*p, idxShape, (float) shapeIndex (c.shape));
        ptest::param (*p, idxA).setValueNotifyingHost (c.normalised);
        const double a = p->paramsObject()["A"];
        // The tolerance is a thousandth of a step, so a result one step away fails. The next check
        // asks that the result is a whole number of steps.
        EXPECT_NEAR (a, c.expected, c.grid * 1e-3) << c.shape << " " << c.normalised;
        EXPECT_NEAR (a / c.grid, std::round (a / c.grid), 1e-6) << c.shape << " off its grid";
    }
}

TEST_F (Presets, SetParamConvertsPresetValues)
{
    struct Case
    {
        const char* id;
        juce::var value;
        float expectedPlain;
    };
    // Numbers are clamped to the range, and text is read as a number where the parameter is one. A
    // choice is looked up by its exact id: "Rub" and the number 3 match nothing, so they give the
    // first entry. A numeric choice drops the fraction before the lookup: 12.7 finds 12 at index
    // 5, while rounding would look for 13 and fall back to index 0. The octave, in contrast, is
    // rounded: 2.6 becomes 3.
    const Case cases[] = {
        { "decay", 500, 120.0f },           { "decay", 0, 0.05f },            { "room", 4.0, 4.0f },
        { "stretch", "1.5", 1.5f },         { "hard", true, 1.0f },           { "hard", juce::var(), 0.0f },
        { "pos", object ({}), 0.0f },       { "glide", -1.0, -0.3f },         { "oct", 2.6, 3.0f },
        { "oct", "-2", -2.0f },             { "exc", "rub", 4.0f },           { "exc", "Rub", 0.0f },
        { "exc", 3, 0.0f },                 { "bendRange", 4, 0.0f },         { "bendRange", "12", 5.0f },
        { "bendRange", 12.7, 5.0f },        { "bendRange", 24, 6.0f },        { "body", "cave", 6.0f },
        { "mod", "excite", 3.0f },          { "shape", "chaos", 19.0f },      { "shape", "nothing", 0.0f },
    };
    for (const auto& c : cases)
    {
        const int index = indexOf (c.id);
        // Starts from the middle of the range, so that an expected 0 has to come from the
        // conversion and cannot be left over from before.
        ptest::param (*p, index).setValueNotifyingHost (0.5f);
        p->setParam (c.id, c.value);
        EXPECT_NEAR (p->raw (index), c.expectedPlain, 1e-5f) << c.id << " <- " << c.value.toString();
    }
}

TEST_F (Presets, SetParamReadsAInTheCurrentShapesRange)
{
    setPlain (*p, idxShape, (float) shapeIndex ("tunedBar"));
    // For the tuned bar the way back is (a - 2) / 4, limited to 0 and 1: 5 gives 0.75, 10 lies
    // above the top at 6 and gives 1, and -3 gives 0.
    const std::pair<double, float> cases[] = { { 2.0, 0.0f }, { 10.0, 1.0f }, { 5.0, 0.75f }, { -3.0, 0.0f } };
    for (const auto& [a, normalised] : cases)
    {
        p->setParam ("A", a);
        EXPECT_FLOAT_EQ (p->raw (idxA), normalised) << a;
    }
}

// A host records automation between the start and the end of a gesture, so the pair is sent even
// when the value stays the same. The counter follows the value alone.
TEST_F (Presets, SetParamAlwaysMakesAGestureButOnlyAChangeRaisesTheCounter)
{
    HostView host (*p);
    p->setParam ("hard", 0.25);
    EXPECT_EQ (host.begins, 1);
    EXPECT_EQ (host.ends, 1);
    EXPECT_EQ (host.values, 1);

    const int counter = p->stateCounter;
    p->setParam ("hard", 0.25);
    EXPECT_EQ (host.begins, 2);
    EXPECT_EQ (host.ends, 2);
    EXPECT_EQ (p->stateCounter, counter);
}

// Ids are case-sensitive, and "name" and "p" belong to the preset entry around the values. An
// unknown id must not even open a gesture, so all three counts of the host view stay at 0.
TEST_F (Presets, SetParamIgnoresUnknownIds)
{
    HostView host (*p);
    const Snapshot before (*p);
    for (const char* id : { "volume", "Hard", "", "name", "p" })
        p->setParam (id, 1.0);
    EXPECT_TRUE (Snapshot (*p) == before);
    EXPECT_EQ (host.begins + host.ends + host.values, 0);
}

TEST_F (Presets, ApplySetsTheShapeFirstWhateverTheKeyOrder)
{
    setPlain (*p, idxShape, 0.0f);
    // "A" comes first on purpose. Taken in that order, 4 would be read in the units of the old
    // shape; with the shape set first it is (4 - 2) / 4 = 0.5.
    p->applyPresetParams (object ({ { "A", 4 }, { "shape", "tunedBar" } }));
    EXPECT_EQ (p->raw (idxShape), (float) shapeIndex ("tunedBar"));
    EXPECT_FLOAT_EQ (p->raw (idxA), 0.5f);

    // Without a shape, A is read in the units of the shape already set.
    p->applyPresetParams (object ({ { "A", 3 } }));
    EXPECT_FLOAT_EQ (p->raw (idxA), 0.25f);
}

TEST_F (Presets, ApplyLeavesThePerformanceParametersAndIgnoresWhatIsNoPreset)
{
    const Snapshot before (*p);
    // Volume, bend range, bend mode and pedal belong to the player and not to the sound, so a
    // preset that names them leaves them as they are.
    p->applyPresetParams (object ({ { "vol", 0.1 }, { "bendRange", 24 }, { "bendMode", "stretch" }, { "pedal", "invert" } }));
    for (const juce::var& notAnObject : { juce::var(), juce::var (5), juce::var ("decay"), juce::var (juce::Array<juce::var> { 1, 2 }) })
        p->applyPresetParams (notAnObject);
    EXPECT_TRUE (Snapshot (*p) == before);
}

TEST_F (Presets, ParamsObjectGivenBackRestoresEverythingButThePerformanceParameters)
{
    p->selectPreset (2, 7);
    // A value set by hand, so that the saved object is not just a factory preset that could be
    // selected again.
    setPlain (*p, idxWidth, 0.123f);
    const auto saved = p->paramsObject();
    const auto savedRaw = rawValues (*p);

    p->selectPreset (9, 2);
    setPlain (*p, idxVol, 1.2f);
    setPlain (*p, idxBendRange, 6.0f);
    setPlain (*p, idxBendMode, 1.0f);
    setPlain (*p, idxPedal, 1.0f);
    // Taken after the four performance parameters have been moved: these are the values they must
    // still have once the saved object is applied.
    const auto perf = rawValues (*p);

    p->applyPresetParams (saved);
    for (int i = 0; i < numParams; ++i)
    {
        const bool performance = i == idxVol || i == idxBendRange || i == idxBendMode || i == idxPedal;
        // The tolerance grows with the value because the object holds rounded decimals and not the
        // exact floats.
        EXPECT_NEAR (p->raw (i), performance ? perf[(size_t) i] : savedRaw[(size_t) i], 2e-5f * (1.0f + std::abs (savedRaw[(size_t) i])))
            << paramDescs()[(size_t) i].id;
    }
}

// ---- the factory bank ------------------------------------------------------------------------

TEST_F (Presets, FactoryBankIsParsedWhole)
{
    ASSERT_EQ (p->factoryMaterials.size(), 12u);
    const char* ids[] = { "rosewood", "steel", "bronze", "brass", "aluminum", "glass",
                          "porcelain", "slate", "ice", "gut", "hide", "aether" };
    int total = 0;
    for (size_t k = 0; k < 12; ++k)
    {
        const auto& m = p->factoryMaterials[k];
        EXPECT_EQ (m.id, ids[k]);
        // Material 10 has eleven presets and the other eleven have ten each, which makes 121. The
        // uneven one shifts every program number after it.
        EXPECT_EQ (m.presets.size(), k == 10 ? 11 : 10) << m.id;
        // Each factory preset holds a value for every parameter, already merged from the defaults,
        // its material and its own row, so applying one leaves nothing over from the sound before.
        for (const auto& entry : m.presets)
            EXPECT_EQ (entry["p"].getDynamicObject()->getProperties().size(), numParams) << entry["name"].toString();
        total += m.presets.size();
    }
    EXPECT_EQ (total, 121);
    EXPECT_EQ (p->factoryMaterials[9].name, "Gut & Nylon");
    EXPECT_EQ (p->factoryDefaults.getDynamicObject()->getProperties().size(), numParams);
    EXPECT_TRUE (p->factoryDefaults["micClose"] == juce::var (0.707));
}

TEST_F (Presets, ConstructionSelectsTheFirstPreset)
{
    EXPECT_EQ (p->currentMaterial, 0);
    EXPECT_EQ (p->currentPreset, 0);
    EXPECT_GT (p->stateCounter, 1);
    EXPECT_EQ (p->raw (idxShape), (float) shapeIndex ("tunedBar"));
    EXPECT_TRUE (p->paramsObject()["body"] == juce::var ("wood"));
}

// ---- selection -------------------------------------------------------------------------------

TEST_F (Presets, SelectingAFactoryPresetAppliesItAndRecordsIt)
{
    // Neither of these belongs to the sound, so both must come through the selection: index 6 of
    // the bend range reads as 24 below.
    setPlain (*p, idxVol, 0.33f);
    setPlain (*p, idxBendRange, 6.0f);
    const int counter = p->stateCounter;
    p->selectPreset (2, 7); // Bonsho

    const auto o = p->paramsObject();
    EXPECT_TRUE (o["shape"] == juce::var ("bell"));
    EXPECT_NEAR ((double) o["A"], 1.19, 1e-9);
    EXPECT_EQ ((int) o["oct"], -2);
    EXPECT_NEAR ((double) o["decay"], 25.0, 1e-4);
    EXPECT_NEAR ((double) o["stretch"], 0.85, 1e-6);
    EXPECT_NEAR ((double) o["micAmb"], 0.4, 1e-6);
    EXPECT_NEAR ((double) o["vol"], 0.33, 1e-6);
    EXPECT_EQ ((int) o["bendRange"], 24);
    EXPECT_EQ (p->currentMaterial, 2);
    EXPECT_EQ (p->currentPreset, 7);
    // Several parameters change and each raises the counter, and so does the selection itself,
    // hence more than one step.
    EXPECT_GT (p->stateCounter, counter + 1);

    // A row's overrides win over its material's settings.
    p->selectPreset (10, 4); // PVC Tubulum in hide, whose material says "box"
    EXPECT_TRUE (p->paramsObject()["body"] == juce::var ("none"));
    p->selectPreset (10, 10);
    EXPECT_EQ (p->currentPreset, 10);
    EXPECT_EQ (p->raw (idxShape), (float) shapeIndex ("torus"));
}

TEST_F (Presets, SelectingTheSamePresetAgainStillCounts)
{
    p->selectPreset (3, 1);
    const int counter = p->stateCounter;
    p->selectPreset (3, 1);
    // No value changes the second time, so this one step comes from the selection alone.
    EXPECT_EQ (p->stateCounter, counter + 1);
}

TEST_F (Presets, InvalidIndicesChangeNothing)
{
    p->selectPreset (4, 2);
    const Snapshot before (*p);
    // The number after the last factory material, 12, stands for the user's presets. That list is
    // empty here, so (12, 0) is as invalid as (13, 0), and (11, 10) asks a material of ten presets
    // for an eleventh.
    const std::pair<int, int> pairs[] = { { 11, 10 }, { 0, -1 }, { 0, 10 }, { -1, 0 }, { 12, 0 }, { 13, 0 }, { 12, -1 } };
    for (const auto& [material, index] : pairs)
    {
        p->selectPreset (material, index);
        EXPECT_TRUE (Snapshot (*p) == before) << material << ", " << index;
    }
}

TEST_F (Presets, UserPresetSoundsOnTopOfTheFactoryDefaults)
{
    // This sound differs from the defaults in many values, such as a decay of 25 s, so whatever
    // the user preset fails to reset shows up in the loop below.
    p->selectPreset (2, 7);
    setPlain (*p, idxVol, 0.5f);
    p->userPresets.add (preset ("Long", object ({ { "decay", 7 } })));
    p->userPresets.add (juce::var (42));

    p->selectPreset (12, 0);
    EXPECT_EQ (p->currentMaterial, 12);
    EXPECT_EQ (p->currentPreset, 0);
    const auto o = p->paramsObject();
    // Goes through the defaults and not through the preset, because the preset names only the
    // decay. Everything else must have gone back to its default, except the volume, which keeps
    // the 0.5 set above.
    for (const auto& entry : p->factoryDefaults.getDynamicObject()->getProperties())
    {
        const auto key = entry.name.toString();
        if (key == "vol")
            EXPECT_NEAR ((double) o[entry.name], 0.5, 1e-6);
        else if (key == "decay")
            EXPECT_NEAR ((double) o[entry.name], 7.0, 1e-4);
        else if (entry.value.isString())
            EXPECT_EQ (o[entry.name].toString(), entry.value.toString()) << key;
        else
            EXPECT_NEAR ((double) o[entry.name], (double) entry.value, 1e-4) << key;
    }

    // An entry that is no preset object plays the plain defaults.
    p->selectPreset (12, 1);
    EXPECT_EQ (p->currentPreset, 1);
    EXPECT_NEAR ((double) p->paramsObject()["decay"], 2.0, 1e-4);

    const Snapshot before (*p);
    // The list holds two entries, so index 2 is one past its end.
    p->selectPreset (12, 2);
    EXPECT_TRUE (Snapshot (*p) == before);
}

// ---- the user-preset file --------------------------------------------------------------------

TEST_F (Presets, UserPresetFileLivesInTheApplicationDataFolder)
{
    EXPECT_EQ (p->userPresetFile(), presetFile());
}

TEST_F (Presets, ReadingTakesAnyArrayAndNothingElse)
{
    // Builds an array inside an array to the given depth: two levels give "[[]]". The accepted
    // depth ends at 100, and brackets inside a string do not count towards it, as the last case
    // shows.
    const auto nested = [] (size_t levels) { return std::string (levels, '[') + std::string (levels, ']'); };
    const std::pair<std::string, int> cases[] = {
        { "[]", 0 },
        { "[{\"name\": \"a\", \"p\": {}}, 3, \"x\"]", 3 },
        { "[\r\n {\r\n  \"name\": \"crlf\"\r\n }\r\n]\r\n", 1 },
        { "{\"name\": \"a\"}", 0 },
        { "[", 0 },
        { "", 0 },
        { "not json", 0 },
        // Nesting: JUCE's reader would overflow the stack long before 100,000 levels.
        { nested (100), 1 },
        { nested (101), 0 },
        { nested (100000), 0 },
        { "[\"" + std::string (200, '[') + "\"]", 1 },
    };
    for (const auto& [text, count] : cases)
    {
        writePresetFile (text.c_str());
        // Puts an entry in the list before each reload, so that a count of 0 proves the old list
        // was dropped.
        p->userPresets.add (1);
        p->reloadUserPresets();
        EXPECT_EQ (p->userPresets.size(), count) << text.substr (0, 60);
        EXPECT_EQ (presetFile().loadFileAsString(), juce::String (text)) << "reading must not touch the file";
    }

    // A missing file means an empty list. It also has to be gone before a folder can take its name
    // below.
    presetFile().deleteFile();
    p->reloadUserPresets();
    EXPECT_TRUE (p->userPresets.isEmpty());

    // A folder in place of the file exists but cannot be read as text, and that too gives an empty
    // list.
    ASSERT_TRUE (presetFile().createDirectory());
    p->userPresets.add (1);
    p->reloadUserPresets();
    EXPECT_TRUE (p->userPresets.isEmpty());
}

TEST_F (Presets, ConstructionReadsTheFile)
{
    // The fixture's own processor was made before this file existed, so a second one is needed to
    // see the constructor read it.
    writePresetFile ("[{\"name\": \"Mine\", \"p\": {\"decay\": 7}}]");
    QueltoProcessor second;
    ASSERT_EQ (second.userPresets.size(), 1);
    EXPECT_EQ (second.userPresets[0]["name"].toString(), "Mine");
}

TEST_F (Presets, SavingWritesTheWholeListWithCrLfAndReadsBack)
{
    p->userPresets.add (preset ("One & only", p->paramsObject()));
    p->userPresets.add (preset ("Two", object ({ { "decay", 7 } })));
    p->saveUserPresets();

    juce::MemoryBlock bytes;
    ASSERT_TRUE (presetFile().loadFileAsData (bytes));
    const auto* data = static_cast<const char*> (bytes.getData());
    ASSERT_GT (bytes.getSize(), 2u);
    EXPECT_EQ (data[0], '[');
    int lineEnds = 0;
    // Looks at the raw bytes, since reading the file as text could hide the kind of line end.
    for (size_t i = 0; i < bytes.getSize(); ++i)
        if (data[i] == '\n')
        {
            ++lineEnds;
            EXPECT_TRUE (i > 0 && data[i - 1] == '\r') << "bare LF at byte " << i;
        }
    // A file written as one long line would pass the loop above without a single line end to
    // check.
    EXPECT_GT (lineEnds, 10);

    // Compared as text because two vars that hold objects are equal only when they hold the same
    // object, and the reload makes new ones.
    const auto written = juce::JSON::toString (juce::var (p->userPresets), true);
    p->userPresets.clear();
    p->reloadUserPresets();
    EXPECT_EQ (juce::JSON::toString (juce::var (p->userPresets), true), written);

    // The temporary file has gone: the folder holds the list and nothing else.
    EXPECT_EQ (presetFile().getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);
}

TEST_F (Presets, SavingReplacesTheOldListWhole)
{
    writePresetFile ("[{\"name\": \"old1\"}, {\"name\": \"old2\"}, {\"name\": \"old3\"}]");
    p->reloadUserPresets();
    // The first two entries go, leaving a shorter list than the file holds, so anything left of
    // the old text would break the new one or bring back an entry.
    p->userPresets.remove (0);
    p->userPresets.remove (0);
    p->saveUserPresets();
    p->reloadUserPresets();
    ASSERT_EQ (p->userPresets.size(), 1);
    EXPECT_EQ (p->userPresets[0]["name"].toString(), "old3");
}

TEST_F (Presets, AnotherInstancesSaveSurvivesTheEditorsReloadBeforeAppend)
{
    // A save writes the whole list of its instance over the file. The instance that saves last
    // therefore has to read the file before it adds an entry, or it would wipe out what the other
    // one saved.
    QueltoProcessor other;
    other.reloadUserPresets();
    other.userPresets.add (preset ("From the other", other.paramsObject()));
    other.saveUserPresets();

    // This instance still holds the list it read at construction (empty); the editor's save reads first.
    p->reloadUserPresets();
    p->userPresets.add (preset ("From this", p->paramsObject()));
    p->saveUserPresets();

    other.reloadUserPresets();
    ASSERT_EQ (other.userPresets.size(), 2);
    EXPECT_EQ (other.userPresets[0]["name"].toString(), "From the other");
    EXPECT_EQ (other.userPresets[1]["name"].toString(), "From this");
}

TEST_F (Presets, SavingWhereNoFolderCanBeMadeWritesNothingAndKeepsTheList)
{
    // A plain file where the "Quelto" folder belongs.
    const auto blocker = presetFile().getParentDirectory();
    ASSERT_TRUE (blocker.getParentDirectory().createDirectory());
    ASSERT_TRUE (blocker.replaceWithText ("in the way"));

    p->userPresets.add (preset ("Kept", object ({ { "decay", 7 } })));
    p->saveUserPresets();
    EXPECT_EQ (blocker.loadFileAsString(), "in the way");
    EXPECT_EQ (p->userPresets.size(), 1);
    // Also shows that a failed save leaves no temporary file beside the blocker.
    EXPECT_EQ (blocker.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);
}

// ---- host programs ---------------------------------------------------------------------------

TEST_F (Presets, ProgramsAreTheFactoryPresetsInBankOrder)
{
    EXPECT_EQ (p->getNumPrograms(), 121);
    // A program number counts through the materials in order: 27 is 2 * 10 + 7. Material 10 starts
    // at 100 and its eleventh preset is 110, so the last material starts at 111 and 120 is its
    // index 9. Numbers outside the list give an empty name.
    const std::pair<int, const char*> names[] = {
        { 0, "Rosewood: Concert Marimba" }, { 27, "Bronze: Bonsho" },        { 93, "Gut & Nylon: Koto" },
        { 100, "Hide: Floor Tom" },         { 110, "Hide: Toroidal Drum" }, { 120, "Aether: Rising Billiard" },
        { 121, "" },                        { -1, "" },                     { 100000, "" },
    };
    for (const auto& [index, name] : names)
        EXPECT_EQ (p->getProgramName (index), name) << index;
}

TEST_F (Presets, CurrentProgramFollowsTheSelection)
{
    p->selectPreset (2, 7);
    EXPECT_EQ (p->getCurrentProgram(), 27);

    p->selectPreset (0, 0);
    p->setCurrentProgram (27);
    EXPECT_EQ (p->currentMaterial, 2);
    EXPECT_EQ (p->currentPreset, 7);
    EXPECT_EQ (p->raw (idxShape), (float) shapeIndex ("bell"));

    p->setCurrentProgram (110);
    EXPECT_EQ (p->currentMaterial, 10);
    EXPECT_EQ (p->currentPreset, 10);

    // User presets are not among the programs, so while one is selected the host is told program
    // 0.
    p->userPresets.add (preset ("Mine", object ({})));
    p->selectPreset (12, 0);
    EXPECT_EQ (p->getCurrentProgram(), 0);
}

TEST_F (Presets, ProgramsOutsideTheListChangeNothing)
{
    p->selectPreset (5, 5);
    const Snapshot before (*p);
    // The program count is 121, so 121 is the first number past the end.
    for (int index : { 121, -1, 1000 })
    {
        p->setCurrentProgram (index);
        EXPECT_TRUE (Snapshot (*p) == before) << index;
    }
}

TEST_F (Presets, WithoutAFactoryBankThereIsOneEmptyProgram)
{
    // Hosts expect at least one program, so the count stays at 1 even with nothing to select, and
    // setting that program does nothing.
    p->factoryMaterials.clear();
    const Snapshot before (*p);
    EXPECT_EQ (p->getNumPrograms(), 1);
    EXPECT_EQ (p->getProgramName (0), "");
    p->setCurrentProgram (0);
    EXPECT_TRUE (Snapshot (*p) == before);
    EXPECT_EQ (p->getCurrentProgram(), 0);
}

TEST_F (Presets, MidiProgramChangeReachesAFactoryPreset)
{
    p->prepareToPlay (ptest::sampleRate, 512);
    // A MIDI program number goes up to 127 but the bank ends at 120, so higher ones wrap round:
    // 126 - 121 = 5, the sixth preset of the first material.
    const std::pair<int, std::pair<int, int>> changes[] = { { 27, { 2, 7 } }, { 126, { 0, 5 } } };
    for (const auto& [program, expected] : changes)
    {
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::programChange (1, program), 0);
        ptest::process (*p, 64, midi);
        // The worker runs at low priority: on a loaded machine its next pass may be a while coming.
        const auto deadline = juce::Time::getMillisecondCounter() + 10000;
        // The audio block only passes the request on and the worker makes the selection, so the
        // test has to wait for it. The loop ends as soon as both indices match; after 10 seconds
        // the checks below report what was found.
        while (juce::Time::getMillisecondCounter() < deadline
               && (p->currentMaterial != expected.first || p->currentPreset != expected.second))
            juce::Thread::sleep (2);
        EXPECT_EQ (p->currentMaterial, expected.first) << program;
        EXPECT_EQ (p->currentPreset, expected.second) << program;
    }
}

// ---- saved state -----------------------------------------------------------------------------

namespace
{
juce::MemoryBlock stateOf (QueltoProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}

// The text lies between a header of 8 bytes, the magic number and the length, and one zero byte at
// the end, which makes the 9 bytes taken off. The block must have at least that size.
juce::String xmlTextOf (const juce::MemoryBlock& block)
{
    return juce::String::fromUTF8 (static_cast<const char*> (block.getData()) + 8, (int) block.getSize() - 9);
}

// A state block around any text, written without JUCE's XML writer.
juce::MemoryBlock blockOfBytes (const char* text)
{
    // Writes the same layout by hand, with the text taken as it is, so that it can also hold what
    // an XML writer would not produce. The numbers go out with the lowest byte first, so the magic
    // number reads "VC2!" in memory. The text ends at its first zero byte.
    juce::MemoryBlock b;
    juce::MemoryOutputStream out (b, false);
    out.writeInt (0x21324356);
    out.writeInt ((int) std::strlen (text));
    out.write (text, std::strlen (text));
    out.writeByte (0);
    return b;
}

// For well-formed XML only: the parser returns null for anything else, and that result is used
// here without a check.
juce::MemoryBlock blockOfXml (const juce::String& xmlText)
{
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (xmlText), block);
    return block;
}
} // namespace

TEST_F (Presets, StateRoundTripsEveryValueBothIndicesAndTheAdvancedFlag)
{
    p->selectPreset (7, 9);
    setPlain (*p, idxWidth, 0.123f);
    setPlain (*p, idxVol, 1.4f);
    setPlain (*p, idxPedal, 1.0f);
    p->advanced = true;
    const auto values = rawValues (*p);
    const auto block = stateOf (*p);

    // A new processor starts on the first preset with the flag in its own state, so what is
    // checked below has to come out of the block.
    QueltoProcessor restored;
    const int counter = restored.stateCounter;
    restored.setStateInformation (block.getData(), (int) block.getSize());
    for (int i = 0; i < numParams; ++i)
        EXPECT_NEAR (restored.raw (i), values[(size_t) i], 1e-6f * (1.0f + std::abs (values[(size_t) i]))) << paramDescs()[(size_t) i].id;
    EXPECT_EQ (restored.currentMaterial, 7);
    EXPECT_EQ (restored.currentPreset, 9);
    EXPECT_TRUE (restored.advanced);
    EXPECT_GT (restored.stateCounter, counter);
}

TEST_F (Presets, StateBlockLayout)
{
    p->selectPreset (2, 7);
    p->advanced = true;
    const auto block = stateOf (*p);
    const auto* bytes = static_cast<const unsigned char*> (block.getData());

    ASSERT_GT (block.getSize(), 9u);
    EXPECT_EQ (std::memcmp (bytes, "VC2!", 4), 0);
    // Put together byte by byte, lowest first, so the check gives the same answer whatever the
    // byte order of the machine. The top byte is widened before the shift so that it cannot run
    // into a sign bit.
    const uint32_t length = bytes[4] | (bytes[5] << 8) | (bytes[6] << 16) | ((uint32_t) bytes[7] << 24);
    EXPECT_EQ (length, block.getSize() - 9);
    EXPECT_EQ (bytes[block.getSize() - 1], 0);

    const auto text = xmlTextOf (block);
    EXPECT_FALSE (text.containsChar ('\n'));
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <QueltoState mat=\"2\" pre=\"7\" adv=\"1\"><PARAM ")) << text;
    const auto xml = juce::parseXML (text);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getNumChildElements(), numParams);
    const auto* oct = xml->getChildByAttribute ("id", "oct");
    ASSERT_NE (oct, nullptr);
    EXPECT_EQ (oct->getTagName(), "PARAM");
    // The state holds plain values and not normalised ones: the octave of this preset is stored as
    // -2.
    EXPECT_DOUBLE_EQ (oct->getDoubleAttribute ("value"), -2.0);
    EXPECT_DOUBLE_EQ (xml->getChildByAttribute ("id", "shape")->getDoubleAttribute ("value"), shapeIndex ("bell"));

    // A second save writes over the block and keeps one attribute each, in place.
    p->selectPreset (0, 3);
    // Turned off here, but the block loaded next was saved with it on, so the save at the end has
    // to write adv="1". The material and preset come from the selection made after the load.
    p->advanced = false;
    juce::MemoryBlock reused (block);
    p->setStateInformation (reused.getData(), (int) reused.getSize());
    p->selectPreset (1, 4);
    p->getStateInformation (reused);
    EXPECT_TRUE (xmlTextOf (reused).contains ("<QueltoState mat=\"1\" pre=\"4\" adv=\"1\"><PARAM ")) << xmlTextOf (reused);
}

TEST_F (Presets, BlocksThatAreNoStateAreIgnored)
{
    const auto good = stateOf (*p);
    // Copies the good block for each case, so one damaged byte does not carry over into the next.
    auto withByte = [&good] (size_t at, unsigned char value)
    {
        juce::MemoryBlock b (good);
        static_cast<unsigned char*> (b.getData())[at] = value;
        return b;
    };
    juce::MemoryBlock zeroLength (good);
    std::memset (static_cast<char*> (zeroLength.getData()) + 4, 0, 4);

    // Differs from the selection in the good block, and the bad texts with a material name 5, so
    // even a partly read state would change the snapshot.
    p->selectPreset (3, 3);
    const Snapshot before (*p);
    const std::pair<const char*, juce::MemoryBlock> blocks[] = {
        { "8 bytes", juce::MemoryBlock (good.getData(), 8) },
        { "another magic number", withByte (0, 'W') },
        { "length 0", zeroLength },
        { "no XML", blockOfBytes ("hello") },
        { "another root", blockOfXml ("<OtherState mat=\"5\"><PARAM id=\"hard\" value=\"0.9\"/></OtherState>") },
        // A value given twice: the parameter would take one, the next save would write the other.
        { "an attribute twice", blockOfBytes ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <QueltoState mat=\"5\"><PARAM id=\"bendMode\" value=\"0\" value=\"1\"/></QueltoState>") },
        { "a parameter twice", blockOfXml ("<QueltoState mat=\"5\"><PARAM id=\"decay\" value=\"7.5\"/><PARAM id=\"decay\" value=\"7\"/></QueltoState>") },
        // Latin-1, not UTF-8: JUCE's reader would step over the end of the text.
        { "text that is no UTF-8", blockOfBytes ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <QueltoState mat=\"5\" name=\"\xe9t\xe9\"/>") },
        // Longer forms than UTF-8 allows, and beyond U+10FFFF: the next save would write what no load reads.
        { "a letter in two bytes", blockOfBytes ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <QueltoState mat=\"5\" name=\"\xc1\xa9\"/>") },
        { "a zero in three bytes", blockOfBytes ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <QueltoState mat=\"5\" name=\"\xe0\x80\x80\"/>") },
        { "a euro sign in four bytes", blockOfBytes ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <QueltoState mat=\"5\" name=\"\xf0\x82\x82\xac\"/>") },
        { "U+110000", blockOfBytes ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <QueltoState mat=\"5\" name=\"\xf4\x90\x80\x80\"/>") },
        { "a five-byte lead", blockOfBytes ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <QueltoState mat=\"5\" name=\"\xf8\x88\x80\x80\x80\"/>") },
        // Nested deeper than JUCE's reader can recurse.
        { "elements nested 100,000 deep", [] { std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <QueltoState>";
                                                for (int i = 0; i < 100000; ++i) xml += "<a>";
                                                return blockOfBytes (xml.c_str()); }() },
        // JUCE's reader would loop forever on the processing instruction followed by text.
        { "a processing instruction inside", blockOfBytes ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <QueltoState mat=\"5\"><?pi?>text</QueltoState>") },
        { "empty", juce::MemoryBlock() },
    };
    // A block has to be checked as a whole before anything is taken from it: some of these hold a
    // usable "mat" in front of the part that is wrong, and none of it may get through.
    for (const auto& [name, block] : blocks)
    {
        p->setStateInformation (block.getData(), (int) block.getSize());
        EXPECT_TRUE (Snapshot (*p) == before) << name;
    }
    p->setStateInformation (nullptr, 0);
    EXPECT_TRUE (Snapshot (*p) == before);
}

TEST_F (Presets, StateIsReadWithTheBytesPresentAndTheRootInAnyCase)
{
    p->selectPreset (6, 6);
    auto block = stateOf (*p);
    p->selectPreset (0, 0);

    // A stored length beyond the block reads what is there.
    static_cast<unsigned char*> (block.getData())[6] = 0x7f;
    // The changed byte counts in steps of 65,536, so the header now claims more than eight million
    // bytes. Reading has to stop at the size the host gives, and the text before that is still
    // complete.
    p->setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_EQ (p->currentMaterial, 6);
    EXPECT_EQ (p->raw (idxShape), (float) shapeIndex ("circPlate"));

    // The name of the root is all that differs in case here; the tags and attributes inside are as
    // the processor writes them.
    const auto lower = blockOfXml ("<queltostate mat=\"4\" pre=\"1\"><PARAM id=\"hard\" value=\"0.9\"/></queltostate>");
    p->setStateInformation (lower.getData(), (int) lower.getSize());
    EXPECT_EQ (p->currentMaterial, 4);
    EXPECT_FLOAT_EQ (p->raw (idxHard), 0.9f);
}

TEST_F (Presets, StateTextInAnyUtf8IsRead)
{
    // Two, three and four bytes a character, the first and last of each length, and what JUCE
    // writes for a lone surrogate.
    const auto block = blockOfBytes ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <QueltoState mat=\"4\" name=\"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x94 \xed\xa0\x80"
                                     " \xc2\x80 \xdf\xbf \xe0\xa0\x80 \xef\xbf\xbd \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf\"><PARAM id=\"hard\" value=\"0.9\"/></QueltoState>");
    // The counterpart to the rejected byte sequences above: a check that is too strict would
    // refuse a state that holds nothing worse than an unusual name.
    p->setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_EQ (p->currentMaterial, 4);
    EXPECT_FLOAT_EQ (p->raw (idxHard), 0.9f);
}

TEST_F (Presets, StateValueThatIsNoNumberCountsAsMissing)
{
    // Moved off its default of 0.8 first, so that the check can tell a return to the default from
    // a value simply left alone.
    setPlain (*p, idxVol, 1.2f);
    setPlain (*p, idxDecay, 9.0f);
    for (const char* value : { "nan", "-NaN" })
    {
        const auto block = blockOfXml (juce::String ("<QueltoState mat=\"4\"><PARAM id=\"vol\" value=\"") + value
                                       + "\"/><PARAM id=\"hard\" value=\"0.9\"/><PARAM id=\"decay\" value=\"inf\"/></QueltoState>");
        p->setStateInformation (block.getData(), (int) block.getSize());
        EXPECT_EQ (p->currentMaterial, 4) << value;
        EXPECT_FLOAT_EQ (p->raw (idxVol), 0.8f) << value << ": the default, as for a missing value";
        EXPECT_FLOAT_EQ (p->raw (idxHard), 0.9f) << value;
        EXPECT_FLOAT_EQ (p->raw (idxDecay), 120.0f) << value << ": an infinite value clamps";
        // Saves again to show that the bad value has not stayed in the tree, where it would be
        // written into the next state. The text is compared up to 0.8 because further digits of
        // the float may follow.
        EXPECT_TRUE (xmlTextOf (stateOf (*p)).contains ("<PARAM id=\"vol\" value=\"0.8")) << value;
    }
}

TEST_F (Presets, StateAttributesAreReadAsLeadingIntegers)
{
    struct Case
    {
        const char* attributes;
        int material, preset;
        bool advanced;
    };
    // Reading stops at the first character that is no digit, after leading spaces and a sign: "
    // -3abc" gives -3 and "7.9" gives 7. A missing or unreadable number is 0, and any other number
    // turns the flag on. Indices are not checked against the bank, so -3 and 99 are kept as they
    // are.
    const Case cases[] = {
        { "mat=\"3\" pre=\"2\" adv=\"1\"", 3, 2, true },  { "mat=\"1\" pre=\"1\" adv=\"2\"", 1, 1, true },
        { "mat=\"1\" pre=\"1\" adv=\"x\"", 1, 1, false }, { "", 0, 0, false },
        { "mat=\" -3abc\" pre=\"7.9\"", -3, 7, false },   { "mat=\"99\" pre=\"0\" adv=\"0\"", 99, 0, false },
    };
    // The processor's own parameters, so that only the attributes differ from what it holds.
    const auto params = xmlTextOf (stateOf (*p)).fromFirstOccurrenceOf (">", false, false).fromFirstOccurrenceOf (">", true, false);
    for (const auto& c : cases)
    {
        // Set to the opposite of what is expected, so that the attribute, or its absence, has to
        // decide.
        p->advanced = ! c.advanced;
        const int counter = p->stateCounter;
        // The text in params starts with the ">" that closes the root's opening tag and runs to
        // the end, so a new tag with this case's attributes fits in front of it.
        const auto block = blockOfXml (juce::String ("<QueltoState ") + c.attributes + params);
        p->setStateInformation (block.getData(), (int) block.getSize());
        EXPECT_EQ (p->currentMaterial, c.material) << c.attributes;
        EXPECT_EQ (p->currentPreset, c.preset) << c.attributes;
        EXPECT_EQ (p->advanced.load(), c.advanced) << c.attributes;
        // No parameter differs from what the processor holds, so the load itself makes the one
        // step.
        EXPECT_EQ (p->stateCounter, counter + 1) << c.attributes;
    }
    // "mat" 99 names no factory material.
    EXPECT_EQ (p->getCurrentProgram(), 0);
}
