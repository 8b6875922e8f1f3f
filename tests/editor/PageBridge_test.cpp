/*
 * Runs the page's JSON protocol against a real processor and compares every reply. A test hands
 * message text to page(), drains what the bridge emitted with takeSent(), then reads one drained
 * message by name with taken(), so takeSent() has to come first. Timer work is done by calling
 * bridge->tick() directly, and it yields nothing until a ready message has arrived. The
 * processor's stateCounter and the bridge's seenStateCounter decide whether a tick also carries
 * the state, which is why many tests compare the two after a message.
 */
#include "EditorTestUtil.h"

using namespace etest;

namespace
{
using Protocol = PageFixture;

juce::String json (const juce::var& v) { return juce::JSON::toString (v, true); }

// Takes the events out as a reader of the queue would: the scope object advances the FIFO's read
// position when it is destroyed, so a second call returns only what was queued after the first.
std::vector<UiEvent> queued (QueltoProcessor& p)
{
    std::vector<UiEvent> events;
    const auto scope = p.uiFifo.read (p.uiFifo.getNumReady());
    scope.forEach ([&] (int index) { events.push_back (p.uiEvents[index]); });
    return events;
}

// Anything but an array gives an empty list, so a malformed reply fails the comparison of names
// instead of breaking the test.
Names presetNames (const juce::var& list)
{
    Names names;
    if (const auto* a = list.getArray())
        for (const auto& preset : *a)
            names.push_back (preset["name"].toString());
    return names;
}
} // namespace

TEST_F (Protocol, ReadyIsAnsweredWithUserStateAndAdvEveryTime)
{
    // Values other than the starting ones, so that a reply built from defaults would not match.
    processor->advanced = true;
    processor->selectPreset (1, 2);

    // The second pass stands for a page loaded again: pageReady is already true then, and the full
    // answer must still come.
    for (int reload = 0; reload < 2; ++reload)
    {
        page (R"({"t":"ready"})");
        EXPECT_TRUE (bridge->pageReady);
        ASSERT_EQ (takeSent(), (Names { "user", "state", "adv" }));

        EXPECT_EQ (keysOf (taken ("user")), (Names { "t", "list" }));
        EXPECT_TRUE (taken ("user")["list"].isArray());

        const auto state = taken ("state");
        EXPECT_EQ (keysOf (state), (Names { "t", "p", "mat", "pre" }));
        EXPECT_EQ (json (state["p"]), json (processor->paramsObject()));
        EXPECT_EQ ((int) state["mat"], 1);
        EXPECT_EQ ((int) state["pre"], 2);

        EXPECT_EQ (keysOf (taken ("adv")), (Names { "t", "on" }));
        EXPECT_TRUE ((bool) taken ("adv")["on"]);
    }
}

TEST_F (Protocol, MessagesWithoutAKnownNameAreIgnored)
{
    // No name, an empty one, wrong case, two names that only the bridge sends, and JSON that is
    // not an object at all. The state message carries a valid parameter, so applying it by mistake
    // would move the counter.
    for (const char* message : { R"({})", R"({"t":""})", R"({"t":"Ready"})", R"({"t":"tick","v":1})",
                                 R"({"t":"state","p":{"stretch":1.5}})", R"("ready")", R"([{"t":"ready"}])" })
    {
        const int counter = processor->stateCounter;
        page (message);
        EXPECT_TRUE (takeSent().empty()) << message;
        EXPECT_FALSE (bridge->pageReady) << message;
        EXPECT_EQ (processor->stateCounter.load(), counter) << message;
        EXPECT_TRUE (queued (*processor).empty()) << message;
    }
}

TEST_F (Protocol, SetAppliesTheShapeFirstSoThatAIsReadInItsUnits)
{
    // A stands before shape in the text, so applying the keys in their written order would read
    // 1.2 in the units of the previous shape.
    page (R"({"t":"set","p":{"A":1.2,"shape":"bell"}})");
    EXPECT_EQ (param ("shape").toString(), "bell");
    EXPECT_NEAR ((double) param ("A"), 1.2, 1e-6);
    EXPECT_TRUE (takeSent().empty());
}

TEST_F (Protocol, SetSkipsIdsThatNameNoParameterAndAppliesTheRest)
{
    // The unknown id comes first: a loop that gave up on it would leave both of the others unset.
    page (R"({"t":"set","p":{"nonsense":3,"stretch":1.5,"decay":4}})");
    EXPECT_NEAR ((double) param ("stretch"), 1.5, 1e-6);
    EXPECT_NEAR ((double) param ("decay"), 4.0, 1e-5);
}

TEST_F (Protocol, ThePagesOwnSetIsNotEchoedByTheTimer)
{
    page (R"({"t":"ready"})");
    takeSent();

    const int before = processor->stateCounter;
    page (R"({"t":"set","p":{"stretch":1.5}})");
    // Without a counter that moved, the equality below would hold even if the bridge recorded
    // nothing.
    ASSERT_NE (processor->stateCounter.load(), before);
    EXPECT_EQ (bridge->seenStateCounter, processor->stateCounter.load());

    bridge->tick();
    // The tick itself is still due, being the first since ready; only a state message would be the
    // echo.
    EXPECT_EQ (takeSent(), (Names { "tick" }));
}

TEST_F (Protocol, SetWithoutAnObjectSetsNothingButAbsorbsTheCounter)
{
    page (R"({"t":"ready"})");
    takeSent();
    const auto before = json (processor->paramsObject());

    // Stands for a change not yet sent. The set below applies nothing, yet marks this count as
    // seen, so the following tick does not report it.
    ++processor->stateCounter;
    page (R"({"t":"set","p":[1.5]})");
    EXPECT_EQ (json (processor->paramsObject()), before);
    EXPECT_EQ (bridge->seenStateCounter, processor->stateCounter.load());

    bridge->tick();
    EXPECT_EQ (takeSent(), (Names { "tick" }));
}

TEST_F (Protocol, AHostChangeIsSentByTheNextTickOnly)
{
    page (R"({"t":"ready"})");
    takeSent();

    auto* stretch = processor->valueTreeState.getParameter ("stretch");
    // setValueNotifyingHost() takes the normalised 0..1 value, hence the conversion from the
    // parameter's own 1.25.
    stretch->setValueNotifyingHost (stretch->convertTo0to1 (1.25f));

    bridge->tick();
    // The state goes out before the tick within the same call.
    ASSERT_EQ (takeSent(), (Names { "state", "tick" }));
    EXPECT_NEAR ((double) taken ("state")["p"]["stretch"], 1.25, 1e-6);

    // The count is now seen and the status equals the one just sent, so neither message is due.
    bridge->tick();
    EXPECT_TRUE (takeSent().empty());
}

TEST_F (Protocol, ATickIsSentOnlyWhenSomethingItShowsChanged)
{
    processor->prepareToPlay (48000.0, 512);
    page (R"({"t":"ready"})");
    takeSent();
    // The first tick after ready goes out whatever it holds, and becomes what later ones are
    // compared with.
    bridge->tick();
    ASSERT_EQ (takeSent(), (Names { "tick" }));
    bridge->tick();
    EXPECT_TRUE (takeSent().empty()) << "nothing changed";

    auto& p = *processor;
    // The changes pile up, so each step differs from the tick before it in one field only. Wheel
    // and bend move by tiny amounts to show that such small steps still count. The two notes are
    // the ends of the bit set: word 3, bit 31 is 3 * 32 + 31 = 127, and word 0, bit 0 is note 0.
    const std::pair<const char*, std::function<void()>> changes[] = {
        { "voices", [&] { p.activeVoices = 1; } },
        { "modes", [&] { p.activeModes = 40; } },
        { "wheel", [&] { p.modWheel = 1.0f / 127.0f; } },
        { "bend", [&] { p.pitchBend = -0.0001f; } },
        { "pedal", [&] { p.sustainDown = true; } },
        { "the last note held", [&] { p.heldNotes[3] = 1u << 31; } },
        { "the first note held", [&] { p.heldNotes[0] = 1u; } },
    };
    for (const auto& [what, change] : changes)
    {
        change();
        bridge->tick();
        EXPECT_EQ (takeSent(), (Names { "tick" })) << what;
        bridge->tick();
        EXPECT_TRUE (takeSent().empty()) << what << ", unchanged since";
    }

    // A sound in the ring, then every step of its fading in the smoothing, until silence holds still.
    p.scopeRing[100] = 0.5f;
    bridge->tick();
    EXPECT_EQ (takeSent(), (Names { "tick" }));
    p.scopeRing[100] = 0.0f;
    int fading = 0;
    juce::var lastPeak;
    // The condition drains each tick, and the first empty result ends the loop. The limit of 1000
    // keeps a spectrum that never settles from hanging the test; the checks after the loop tell
    // the two endings apart.
    for (bridge->tick(); ! takeSent().empty() && fading < 1000; bridge->tick())
    {
        lastPeak = taken ("tick")["peak"];
        ++fading;
    }
    EXPECT_GT (fading, 10);
    EXPECT_LT (fading, 1000);
    // The peak stops at its floor while single points may fall further, so ticks can go on after
    // the peak has come to rest; the last one sent must show the floor.
    EXPECT_EQ ((double) lastPeak, OutputSpectrum::silentDb);
    bridge->tick();
    EXPECT_TRUE (takeSent().empty());

    // A page loaded again shows none of the earlier ticks.
    page (R"({"t":"ready"})");
    takeSent();
    // Nothing has changed since the last silent tick, so this one is sent only because ready made
    // the bridge forget what it had sent.
    bridge->tick();
    EXPECT_EQ (takeSent(), (Names { "tick" }));
}

TEST_F (Protocol, NothingIsSentOrComputedBeforeReady)
{
    // Both reasons to send are present, a changed parameter and a sample in the ring, so the
    // silence below comes from the missing ready alone.
    processor->valueTreeState.getParameter ("stretch")->setValueNotifyingHost (0.9f);
    processor->scopeRing[0] = 1.0f;

    bridge->tick();
    bridge->tick();
    EXPECT_TRUE (takeSent().empty());
    // The change must stay unseen, and the smoothing untouched: a tick before ready returns ahead
    // of the analysis as well as of the sending.
    EXPECT_EQ (bridge->seenStateCounter, 0);
    for (float s : bridge->spectrum.smoothedSpectrum)
        ASSERT_EQ (s, 0.0f);
}

TEST_F (Protocol, PresetSelectsAndRepliesWithTheSelectionInForce)
{
    // The table below selects preset 2 of material 1, which needs at least two materials and three
    // presets in the second.
    ASSERT_GE (factoryCount(), 2);
    ASSERT_GE (processor->factoryMaterials[1].presets.size(), 3);

    // What the host hears of it: a selected factory preset is a new program.
    struct ProgramWatch final : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
        {
            changes += details.programChanged ? 1 : 0;
        }
        int changes = 0;
    } watch;
    processor->juce::AudioProcessor::addListener (&watch);

    struct Case
    {
        const char* message;
        int mat, pre;
        bool hostTold;
    };
    // The rows run in order on one processor: the rejected ones expect the 1, 2 that the first row
    // selected, and the row without keys moves to 0, 0 so that the last has something to change.
    // 4294967296 is 2^32, which cut to 32 bits would become 0 and wrongly select the first
    // material.
    const Case cases[] = {
        { R"({"t":"preset","mat":1,"pre":2})", 1, 2, true },
        { R"({"t":"preset","mat":99,"pre":0})", 1, 2, false },     // rejected: the page goes back
        { R"({"t":"preset","mat":0,"pre":999})", 1, 2, false },
        { R"({"t":"preset","mat":-1,"pre":0})", 1, 2, false },
        { R"({"t":"preset","mat":4294967296,"pre":0})", 1, 2, false }, // beyond int: still out of range
        { R"({"t":"preset","mat":1,"pre":-1e10})", 1, 2, false },
        { R"({"t":"preset"})", 0, 0, true },                       // missing keys read as 0
        { R"({"t":"preset","mat":1.7,"pre":"2"})", 1, 2, true },   // var's own conversions
    };

    for (const auto& c : cases)
    {
        watch.changes = 0;
        page (c.message);
        EXPECT_EQ (watch.changes, c.hostTold ? 1 : 0) << c.message;
        ASSERT_EQ (takeSent(), (Names { "state" })) << c.message;
        const auto state = taken ("state");
        EXPECT_EQ ((int) state["mat"], c.mat) << c.message;
        EXPECT_EQ ((int) state["pre"], c.pre) << c.message;
        EXPECT_EQ (processor->currentMaterial.load(), c.mat) << c.message;
        EXPECT_EQ (json (state["p"]), json (processor->paramsObject())) << c.message;
        // The reply already carried the state, so the next tick must not send it again.
        EXPECT_EQ (bridge->seenStateCounter, processor->stateCounter.load()) << c.message;
    }

    // A user preset is no program.
    processor->userPresets.add (juce::JSON::parse (R"({"name":"Mine","p":{"decay":7}})"));
    watch.changes = 0;
    // User presets form one more bank behind the factory materials, so its index equals
    // factoryCount().
    page (juce::String (R"({"t":"preset","mat":)") + juce::String (factoryCount()) + R"(,"pre":0})");
    EXPECT_EQ (processor->currentMaterial.load(), factoryCount());
    EXPECT_EQ (watch.changes, 0);
    // The watch is a local object and the processor belongs to the fixture, so the pointer is
    // taken back before the watch goes out of scope.
    processor->juce::AudioProcessor::removeListener (&watch);
}

TEST_F (Protocol, SaveUserKeepsPresetsThatAnotherCopySavedMeanwhile)
{
    ASSERT_TRUE (presetFile().getParentDirectory().createDirectory());
    // Written behind the processor's back: its list in memory lacks this preset, so saving that
    // list without reading the file again would erase it.
    ASSERT_TRUE (presetFile().replaceWithText (R"([{"name":"Theirs","p":{"shape":"bell"}}])"));
    page (R"({"t":"preset","mat":2,"pre":1})");
    takeSent();

    const int before = processor->stateCounter;
    page (R"({"t":"saveUser","name":"  Mine "})");
    ASSERT_EQ (takeSent(), (Names { "user", "state" }));

    const auto list = taken ("user")["list"];
    // The new preset goes behind the one found in the file, and its name keeps its spaces.
    EXPECT_EQ (presetNames (list), (Names { "Theirs", "  Mine " }));
    EXPECT_EQ (keysOf (list[1]), (Names { "name", "p" }));
    EXPECT_EQ (json (list[1]["p"]), json (processor->paramsObject()));

    EXPECT_EQ ((int) taken ("state")["mat"], factoryCount());
    // The saved preset becomes the selection, at index 1 because Theirs holds index 0.
    EXPECT_EQ ((int) taken ("state")["pre"], 1);
    // Reading the file again, adding the preset and selecting it count as one state change
    // together.
    EXPECT_EQ (processor->stateCounter.load(), before + 1);
    EXPECT_EQ (bridge->seenStateCounter, processor->stateCounter.load());

    // Reading back from disk shows that the file, and not only the list in memory, holds both.
    processor->reloadUserPresets();
    EXPECT_EQ (presetNames (juce::var (processor->userPresets)), (Names { "Theirs", "  Mine " }));
}

TEST_F (Protocol, SaveUserStoresAnEmptyNameAsItIs)
{
    page (R"({"t":"saveUser"})");
    takeSent();
    EXPECT_EQ (presetNames (taken ("user")["list"]), (Names { "" }));
    EXPECT_EQ ((int) taken ("state")["pre"], 0);

    // An object has no text of its own: JUCE's would be its address in memory, saved in the file.
    page (R"({"t":"saveUser","name":{"a":1}})");
    page (R"({"t":"saveUser","name":12})");
    takeSent();
    // Two saves were drained at once, and the list examined is the later one. The object was
    // stored under an empty name, the number under its text.
    EXPECT_EQ (presetNames (taken ("user")["list"]), (Names { "", "", "12" }));
}

TEST_F (Protocol, DelUserSelectsThePresetThatTookThePlace)
{
    struct Case
    {
        const char* name;
        const char* message;
        Names remaining;
        int pre; // in the user bank; -1: the selection stays on user preset 0
    };
    // Deleting index 1 of A, B, C leaves C at 1. Deleting index 2 leaves two presets, so the
    // selection drops to 1. Cut to 32 bits, 4294967296 would be 0 and delete A; it has to count as
    // out of range.
    const Case cases[] = {
        { "middle", R"({"t":"delUser","i":1})", { "A", "C" }, 1 },
        { "last", R"({"t":"delUser","i":2})", { "A", "B" }, 1 },
        { "first by default", R"({"t":"delUser"})", { "B", "C" }, 0 },
        { "below range", R"({"t":"delUser","i":-1})", { "A", "B", "C" }, -1 },
        { "above range", R"({"t":"delUser","i":3})", { "A", "B", "C" }, -1 },
        { "beyond int", R"({"t":"delUser","i":4294967296})", { "A", "B", "C" }, -1 },
    };
    // Each preset has its own shape, which later reveals whose parameters were loaded.
    const juce::String three = R"([{"name":"A","p":{"shape":"bell"}},{"name":"B","p":{"shape":"tine"}},{"name":"C","p":{"shape":"bowl"}}])";

    for (const auto& c : cases)
    {
        ASSERT_TRUE (presetFile().getParentDirectory().createDirectory());
        // The file and the selection are set up anew for each row, so no deletion carries over
        // into the next.
        ASSERT_TRUE (presetFile().replaceWithText (three));
        processor->reloadUserPresets();
        page (juce::String (R"({"t":"preset","mat":)") + juce::String (factoryCount()) + R"(,"pre":0})");
        takeSent();

        page (c.message);
        // A refused deletion is answered like a successful one, with both messages.
        ASSERT_EQ (takeSent(), (Names { "user", "state" })) << c.name;
        EXPECT_EQ (presetNames (taken ("user")["list"]), c.remaining) << c.name;
        EXPECT_EQ ((int) taken ("state")["mat"], factoryCount()) << c.name;
        EXPECT_EQ ((int) taken ("state")["pre"], c.pre < 0 ? 0 : c.pre) << c.name;

        if (c.pre < 0)
        {
            EXPECT_EQ (presetFile().loadFileAsString(), three) << c.name << ": nothing saved";
        }
        else
        {
            // The index alone could be right with old parameters still in force. After B is
            // deleted, index 1 is C, so the shape must read bowl.
            EXPECT_EQ (param ("shape").toString(), taken ("user")["list"][c.pre]["p"]["shape"].toString()) << c.name;
            processor->reloadUserPresets();
            EXPECT_EQ (presetNames (juce::var (processor->userPresets)), c.remaining) << c.name;
        }
    }
}

TEST_F (Protocol, DeletingTheOnlyUserPresetSelectsTheFirstFactoryPreset)
{
    page (R"({"t":"saveUser","name":"Only"})");
    takeSent();

    page (R"({"t":"delUser","i":0})");
    ASSERT_EQ (takeSent(), (Names { "user", "state" }));
    EXPECT_EQ (taken ("user")["list"].size(), 0);
    // An empty list must still be an array, not a null or a missing value.
    EXPECT_TRUE (taken ("user")["list"].isArray());
    // The user bank has nothing left to select, so the selection falls back to material 0, preset
    // 0.
    EXPECT_EQ ((int) taken ("state")["mat"], 0);
    EXPECT_EQ ((int) taken ("state")["pre"], 0);
}

TEST_F (Protocol, NoteMessagesGoToTheQueueUnchecked)
{
    struct Case
    {
        const char* message;
        UiEvent expected;
    };
    // Type 0 is a note, with velocity 0 for its end, and type 1 is panic. Numbers beyond int are
    // held at its limits: cut to 32 bits, -4294967296 would become 0, a real key. The lowest int
    // is written as a subtraction because 2147483648 does not fit an int.
    const Case cases[] = {
        { R"({"t":"on","n":60,"v":0.8})", { 0, 60, 0.8f } },
        { R"({"t":"on","n":61,"v":0})", { 0, 61, 0.0f } },   // a note off
        { R"({"t":"on","n":62})", { 0, 62, 0.0f } },         // no velocity: also a note off
        { R"({"t":"off","n":63,"v":1})", { 0, 63, 0.0f } },
        { R"({"t":"on","n":200,"v":1})", { 0, 200, 1.0f } }, // the engine deals with it
        { R"({"t":"on","n":1e10,"v":1})", { 0, 2147483647, 1.0f } }, // beyond int: still beyond the keys
        { R"({"t":"off","n":-4294967296})", { 0, -2147483647 - 1, 0.0f } },
        { R"({"t":"panic"})", { 1, 0, 0.0f } },
    };

    for (const auto& c : cases)
    {
        page (c.message);
        const auto events = queued (*processor);
        // queued() empties the queue on each pass, so the single event belongs to this message.
        ASSERT_EQ (events.size(), 1u) << c.message;
        EXPECT_EQ (events[0].type, c.expected.type) << c.message;
        EXPECT_EQ (events[0].note, c.expected.note) << c.message;
        EXPECT_EQ (events[0].velocity, c.expected.velocity) << c.message;
        EXPECT_TRUE (takeSent().empty()) << c.message;
    }
}

TEST_F (Protocol, AdvSetsTheFlagWithoutReply)
{
    // From the second row on, each message flips what the row before left, so one that was ignored
    // would show. A missing key reads as false.
    for (const auto& [message, on] : { std::pair { R"({"t":"adv","on":true})", true },
                                       std::pair { R"({"t":"adv","on":false})", false },
                                       std::pair { R"({"t":"adv","on":true})", true },
                                       std::pair { R"({"t":"adv"})", false } })
    {
        page (message);
        EXPECT_EQ (processor->advanced.load(), on) << message;
        EXPECT_TRUE (takeSent().empty()) << message;
    }
}

TEST_F (Protocol, TickCarriesTheStatusInItsKeyOrder)
{
    page (R"({"t":"ready"})");
    takeSent();

    processor->activeVoices = 3;
    processor->activeModes = 150;
    processor->modWheel = 64.0f / 127.0f;
    processor->pitchBend = -0.5f;
    processor->sustainDown = true;
    // A note's word is its number divided by 32 and its bit is the remainder: 60 = 1 * 32 + 28 and
    // 64 = 2 * 32 + 0.
    processor->heldNotes[1] = 1u << 28; // note 60
    processor->heldNotes[2] = 1u << 0;  // note 64

    bridge->tick();
    ASSERT_EQ (takeSent(), (Names { "tick" }));
    const auto tick = taken ("tick");
    EXPECT_EQ (keysOf (tick), (Names { "t", "v", "m", "spec", "peak", "mod", "bend", "sus", "held" }));
    EXPECT_EQ ((int) tick["v"], 3);
    EXPECT_EQ ((int) tick["m"], 150);
    // The wheel is a float widened to double, so it matches the float quotient almost exactly yet
    // differs from the double quotient by more than 1e-9; the next check pins down that
    // difference.
    EXPECT_NEAR ((double) tick["mod"], (double) (64.0f / 127.0f), 1e-14); // not 64 / 127 in double
    EXPECT_GT (std::abs ((double) tick["mod"] - 64.0 / 127.0), 1e-9);
    EXPECT_EQ ((double) tick["bend"], -0.5);
    EXPECT_TRUE ((bool) tick["sus"]);
    EXPECT_EQ (json (tick["held"]), "[60, 64]");
    ASSERT_EQ (tick["spec"].size(), 256);
    EXPECT_EQ ((double) tick["spec"][0], -200.0);
    EXPECT_EQ ((double) tick["peak"], -200.0);

    // Notes 60 and 64 would otherwise still be listed beside 127.
    for (auto& word : processor->heldNotes)
        word = 0;
    processor->heldNotes[3] = 1u << 31; // note 127, the last one
    bridge->tick();
    takeSent();
    EXPECT_EQ (json (taken ("tick")["held"]), "[127]");

    processor->heldNotes[3] = 0;
    bridge->tick();
    takeSent();
    // With no key down the message carries an empty array, not a missing value.
    EXPECT_TRUE (taken ("tick")["held"].isArray());
    EXPECT_EQ (taken ("tick")["held"].size(), 0);
}

TEST_F (Protocol, TickReadsTheSpectrumAtThePreparedSampleRate)
{
    page (R"({"t":"ready"})");
    takeSent();

    const double rate = 96000.0, tone = 1000.0;
    processor->prepareToPlay (rate, 512);
    // Fills the whole ring with a steady tone, so the loudest point should not depend on where
    // reading starts.
    for (int k = 0; k < QueltoProcessor::scopeSize; ++k)
        processor->scopeRing[k] = (float) std::sin (2.0 * juce::MathConstants<double>::pi * tone * k / rate);

    bridge->tick();
    takeSent();
    const auto spec = taken ("tick")["spec"];
    ASSERT_EQ (spec.size(), 256);
    int loudest = 0;
    for (int i = 1; i < spec.size(); ++i)
        if ((double) spec[i] > (double) spec[loudest])
            loudest = i;
    // Point i lies at 20 Hz * 1000^(i / 255); read at 48 kHz the tone would show at 500 Hz.
    const double heard = 20.0 * std::pow (1000.0, loudest / 255.0);
    // Neighbouring points lie about 2.7% apart in frequency, so 5% allows for the nearest point or
    // bin and still excludes 500 Hz.
    EXPECT_NEAR (heard, tone, 0.05 * tone);
}

TEST_F (Protocol, TickSpectrumReachesThePageAsItsPointsAre)
{
    page (R"({"t":"ready"})");
    takeSent();
    processor->prepareToPlay (48000.0, 512);

    // Sound with levels of every kind, then silence, whose points fall below -200 and end at whole numbers.
    for (int k = 0; k < QueltoProcessor::scopeSize; ++k)
        processor->scopeRing[k] = 0.3f * (float) std::sin (0.05 * k) + 0.001f * (float) std::sin (1.3 * k);
    // A tick that brings nothing new is not sent: the page keeps the spectrum it was sent last.
    juce::var spec;
    // Three ticks of sound leave 117 of silence; at about 2.5 dB each, the levels fall by some 290
    // dB, well past -200.
    for (int tick = 0; tick < 120; ++tick)
    {
        if (tick == 3)
            for (auto& sample : processor->scopeRing)
                sample = 0.0f;
        bridge->tick();
        if (! takeSent().empty())
            spec = taken ("tick")["spec"];
        // Read after the tick, so these are the levels the page should be showing. When no tick
        // was sent they must still equal the last ones sent, which shows that skipping it lost
        // nothing.
        const auto points = bridge->spectrum.readPoints (48000.0);
        ASSERT_EQ (spec.size(), OutputSpectrum::numPoints);
        // Exact equality: the values must pass through the message without being rounded again or
        // limited at -200.
        for (int i = 0; i < OutputSpectrum::numPoints; ++i)
            ASSERT_EQ ((double) spec[i], points.db[(size_t) i]) << "tick " << tick << ", point " << i;
    }
}
