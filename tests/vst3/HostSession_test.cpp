// The built plug-in in a host's hands: a factory program picked and tweaked, the session saved and
// reopened; a MIDI program change through the host's MIDI mapping; an offline export.

#include "Vst3Host.h"

#include "pluginterfaces/vst/ivstmidicontrollers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace
{
using namespace Steinberg;
using vst3host::Instance;
using vst3host::ParamValue;

const char* const musicBox = "Steel: Music Box";

// A musician's tweaks of a factory sound, as normalised values.
const std::pair<const char*, ParamValue> tweaks[] = {
    { "Hardness", 0.9 }, { "Decay", 0.2 }, { "Body mix", 0.5 }, { "Width", 0.9 }
};

std::unique_ptr<Instance> started (bool offline = false, int blockSize = 256)
{
    auto instance = Instance::create (offline, 48000.0, blockSize);
    EXPECT_NE (instance, nullptr) << "cannot load " QUELTO_VST3_BUNDLE;
    if (instance != nullptr)
        instance->runBlocks (2);
    return instance;
}

void tweak (Instance& instance)
{
    for (const auto& [title, value] : tweaks)
        instance.editParameter (instance.paramId (title), value);
}

// Blocks, with time between them for what the plug-in hands to its own threads (the worker's
// program changes, its message thread's calls to the host) to come back.
void settle (Instance& instance, int milliseconds = 100)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (milliseconds);
    do
    {
        instance.runBlock();
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    } while (std::chrono::steady_clock::now() < end);
}

// The worker may be busy for a while (building the hall, slowly in the sanitizer builds on a loaded
// machine) before it takes a program change up. Once the condition holds after a block, a few of its
// passes more, for anything it would still do.
template <class Condition>
void settleUntil (Instance& instance, Condition&& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
    do
        settle (instance, 10);
    while (! condition() && std::chrono::steady_clock::now() < deadline);
    settle (instance, 200);
}

struct Reference
{
    std::map<std::string, double> values;
    std::pair<int, int> preset;
};

// The program, then the tweaks, each given time to settle: nothing in between to go wrong.
Reference programThenTweaks (int program, bool tweaked)
{
    auto instance = started();
    if (instance == nullptr)
        return {};
    instance->chooseProgram (program);
    settle (*instance);
    if (tweaked)
    {
        tweak (*instance);
        settle (*instance);
    }
    return { instance->processorValues(), instance->processorPreset() };
}

void expectHostHoldsTheTweaks (Instance& instance)
{
    for (const auto& [title, value] : tweaks)
    {
        const auto id = instance.paramId (title);
        EXPECT_NEAR (instance.hostValue (id), value, 1e-6) << title;
        EXPECT_NEAR (instance.controllerValue (id), value, 1e-6) << title;
    }
}
} // namespace

TEST (HostSession, ReopenedSessionKeepsTheTweaksOfAProgram)
{
    for (const bool hostRemembersProgram : { true, false })
    {
        SCOPED_TRACE (hostRemembersProgram ? "reopened with the host's program" : "reopened without a program");
        auto first = started();
        ASSERT_NE (first, nullptr);
        const int program = first->programIndex (musicBox);
        ASSERT_GE (program, 0);
        first->chooseProgram (program);
        settle (*first);
        tweak (*first);
        settle (*first);
        const auto values = first->processorValues();
        const auto preset = first->processorPreset();
        ASSERT_NEAR (values.at ("hard"), 0.9, 1e-6);

        auto saved = first->save();
        if (! hostRemembersProgram)
            saved.program = -1;
        first.reset();

        auto second = started();
        ASSERT_NE (second, nullptr);
        second->reopen (saved);
        settle (*second);
        EXPECT_EQ (second->processorValues(), values);
        EXPECT_EQ (second->processorPreset(), preset);
        expectHostHoldsTheTweaks (*second);
    }
}

TEST (HostSession, TweaksRightAfterAProgramStand)
{
    const auto expected = programThenTweaks (started()->programIndex (musicBox), true);
    ASSERT_FALSE (expected.values.empty());

    for (const int blocksBetween : { 0, 1, 2 })
    {
        SCOPED_TRACE (std::to_string (blocksBetween) + " blocks between the program and the tweaks");
        auto instance = started();
        ASSERT_NE (instance, nullptr);
        instance->chooseProgram (instance->programIndex (musicBox));
        instance->runBlocks (blocksBetween);
        tweak (*instance);
        settle (*instance);
        EXPECT_EQ (instance->processorValues(), expected.values);
        EXPECT_EQ (instance->processorPreset(), expected.preset);
        expectHostHoldsTheTweaks (*instance);
    }
}

// A host that has queued its values for the next block (as Ardour does on inserting the plug-in)
// and then picks a program: the values it queued before are older than the program.
TEST (HostSession, ValuesQueuedBeforeAProgramDoNotReplaceIt)
{
    const auto expected = programThenTweaks (started()->programIndex (musicBox), false);
    auto instance = started();
    ASSERT_NE (instance, nullptr);
    instance->resendHostValues();
    instance->chooseProgram (instance->programIndex (musicBox));
    settleUntil (*instance, [&] { return instance->processorValues() == expected.values; });
    EXPECT_EQ (instance->processorValues(), expected.values);
    EXPECT_EQ (instance->processorPreset(), expected.preset);
}

TEST (HostMidiMapping, ProgramChangeMapsToTheProgramParameterOnEveryChannel)
{
    auto instance = started();
    ASSERT_NE (instance, nullptr);
    auto* mapping = instance->midiMapping();
    ASSERT_NE (mapping, nullptr);

    for (int16 channel = 0; channel < 16; ++channel)
    {
        Vst::ParamID id = Vst::kNoParamId;
        EXPECT_EQ (mapping->getMidiControllerAssignment (0, channel, Vst::kCtrlProgramChange, id), kResultTrue) << channel;
        EXPECT_EQ (id, instance->programParamId()) << channel;
    }

    const std::pair<int16, Vst::CtrlNumber> refused[] = {
        { 16, Vst::kCtrlProgramChange }, { -1, Vst::kCtrlProgramChange }, { 0, Vst::kCtrlPolyPressure },
        { 0, Vst::kCtrlQuarterFrame },   { 3, -1 },                       { 3, 1000 },
    };
    for (const auto& [channel, controller] : refused)
    {
        Vst::ParamID id = Vst::kNoParamId;
        EXPECT_NE (mapping->getMidiControllerAssignment (0, channel, controller, id), kResultTrue)
            << "channel " << channel << ", controller " << controller;
    }

    // The controllers themselves keep their parameters, one for each.
    Vst::ParamID volume = Vst::kNoParamId, bend = Vst::kNoParamId;
    EXPECT_EQ (mapping->getMidiControllerAssignment (0, 0, 7, volume), kResultTrue);
    EXPECT_EQ (mapping->getMidiControllerAssignment (0, 15, Vst::kPitchBend, bend), kResultTrue);
    EXPECT_NE (volume, bend);
    EXPECT_NE (volume, instance->programParamId());
}

// The host sends a program change it mapped as a change of the program parameter in a block; the
// plug-in applies it a little later. What the host does meanwhile must stand.
TEST (HostMidiMapping, AMappedProgramChangeSelectsTheProgram)
{
    const int program = started()->programIndex (musicBox);
    const auto plain = programThenTweaks (program, false);
    const auto tweaked = programThenTweaks (program, true);

    // A state saved from another program, loaded by the host right after the program change.
    auto other = started();
    ASSERT_NE (other, nullptr);
    other->chooseProgram (3);
    settle (*other);
    tweak (*other);
    settle (*other);
    const auto otherState = other->save();
    const Reference otherValues { other->processorValues(), other->processorPreset() };

    enum Then { nothing, tweaksInTheNextBlock, stateLoaded };
    const std::pair<Then, const Reference*> cases[] = {
        { nothing, &plain }, { tweaksInTheNextBlock, &tweaked }, { stateLoaded, &otherValues }
    };
    for (const auto& [then, expected] : cases)
    {
        SCOPED_TRACE (then == nothing ? "program change alone" : then == tweaksInTheNextBlock ? "tweaks after it" : "state after it");
        auto instance = started();
        ASSERT_NE (instance, nullptr);
        Vst::ParamID id = Vst::kNoParamId;
        ASSERT_EQ (instance->midiMapping()->getMidiControllerAssignment (0, 0, Vst::kCtrlProgramChange, id), kResultTrue);

        instance->sendToProcessor (id, (ParamValue) program / (ParamValue) (instance->numPrograms() - 1));
        instance->runBlock();
        if (then == tweaksInTheNextBlock)
            tweak (*instance);
        if (then == stateLoaded)
            instance->loadState (otherState);

        const auto preset = expected->preset;
        settleUntil (*instance, [&] { return instance->processorPreset() == preset; });

        EXPECT_EQ (instance->processorPreset(), expected->preset);
        EXPECT_EQ (instance->processorValues(), expected->values);
    }
}

TEST (HostOffline, AnExportStartsWithTheModesAndTheHall)
{
    // Fresh instances, whose worker has had no time for anything: the same note at the very start,
    // through the hall and with every hall microphone closed.
    auto hall = Instance::create (true, 48000.0, 2048);
    auto dry = Instance::create (true, 48000.0, 2048);
    ASSERT_TRUE (hall != nullptr && dry != nullptr);
    for (const char* mic : { "Mic: 2 Meter", "Mic: Audience", "Mic: Ambience" })
        dry->editParameter (dry->paramId (mic), 0.0);
    hall->noteOn (60, 0.8f);
    dry->noteOn (60, 0.8f);

    EXPECT_GT (dry->runBlock(), 1e-3f) << "the first note has no modes";
    hall->runBlock();
    double difference = 0.0;
    for (size_t i = 0; i < dry->lastBlock().size(); ++i)
        difference += std::abs (hall->lastBlock()[i] - dry->lastBlock()[i]);
    EXPECT_GT (difference, 1e-3) << "the first block has no hall";
}
