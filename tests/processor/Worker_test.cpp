/*
 * Checks the background worker that turns parameters into mode templates and applies program
 * changes. Most tests stop its thread and call workerPass by hand, so each effect can be tied to
 * one pass. A pass takes up a pending program, snapshots the template parameters, and hands over a
 * new template through pendingTemplate and templateReady if the snapshot differs from the last
 * one. The next processed block moves that template into the synth and raises templateGeneration.
 * The last test lets the real thread run and watches that number.
 */
#include "ProcessorTestUtil.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

using ptest::process;
using ptest::setPlain;

namespace
{
// Exact comparison of all MAX_MODES slots, not just the first count, so the unused slots have to
// agree too.
bool sameTemplate (const quelto::ModeTemplate& a, const quelto::ModeTemplate& b)
{
    if (a.count != b.count)
        return false;
    for (int i = 0; i < quelto::MAX_MODES; ++i)
        if (a.ratio[i] != b.ratio[i] || a.amp[i] != b.amp[i])
            return false;
    return true;
}

// The worker stopped, so that its passes run here one at a time.
class StoppedWorker : public testing::Test
{
protected:
    // With the thread gone the test can read and write the worker's fields without a race. The
    // extra pass deals with the initial parameters, so a test starts with nothing left to build.
    void SetUp() override
    {
        p->stopThread (4000);
        p->workerPass();
    }

    // Clears the flag first, so that true can only come from this pass and not from a template no
    // block has collected. The template stays in pendingTemplate for the caller to inspect.
    bool passHandsOver()
    {
        p->templateReady = false;
        p->workerPass();
        return p->templateReady;
    }

    std::unique_ptr<QueltoProcessor> p = std::make_unique<QueltoProcessor>();
};
} // namespace

TEST_F (StoppedWorker, FirstPassBuildsAndThenNothingUntilATemplateFieldMoves)
{
    // SetUp has already built for these parameters. Marking the last ones invalid makes the next
    // pass build again although nothing moved.
    p->lastTemplateValid = false;
    ASSERT_TRUE (passHandsOver());
    // A separate library with an empty cache builds the reference from the same snapshot, so the
    // match does not depend on state shared with the worker.
    quelto::ShapeLib library;
    EXPECT_TRUE (sameTemplate (p->pendingTemplate, library.buildTemplate (p->templateSnapshot())));
    EXPECT_GT (p->pendingTemplate.count, 0);

    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE (passHandsOver());
}

TEST_F (StoppedWorker, EachOfTheSevenFieldsRebuilds)
{
    using Field = double quelto::TemplateParams::*;
    // The five fields that take the raw value unchanged. Shape is an integer and A is scaled to
    // the range of its shape, so those two are checked by hand first.
    const std::pair<int, Field> fields[] = {
        { idxStretch, &quelto::TemplateParams::stretch }, { idxWarp, &quelto::TemplateParams::warp },
        { idxBright, &quelto::TemplateParams::bright },   { idxPos, &quelto::TemplateParams::pos },
        { idxPick, &quelto::TemplateParams::pick },
    };

    // Shape goes first because it decides the range in which A is read afterwards.
    setPlain (*p, idxShape, 9);
    EXPECT_TRUE (passHandsOver());
    EXPECT_EQ (p->lastTemplateParams.shape, 9);
    EXPECT_FALSE (passHandsOver());

    setPlain (*p, idxA, 0.7f);
    EXPECT_TRUE (passHandsOver());
    // Raw 0.7 lands at about 1.234, which is 1.15 plus 0.7 of 0.12. The comparison is exact, so
    // the expression has to round just as the processor's does.
    EXPECT_EQ (p->lastTemplateParams.A, 1.15 + (1.27 - 1.15) * (double) p->raw (idxA)); // the bell's range
    EXPECT_FALSE (passHandsOver());

    for (const auto& [index, field] : fields)
    {
        SCOPED_TRACE (paramDescs()[(size_t) index].id);
        const auto& desc = paramDescs()[(size_t) index];
        // A point 37 percent into the parameter's range. It has to differ from the current value,
        // or the pass would find no change.
        setPlain (*p, index, desc.min + 0.37f * (desc.max - desc.min));
        EXPECT_TRUE (passHandsOver());
        EXPECT_EQ (p->lastTemplateParams.*field, (double) p->raw (index));
        EXPECT_FALSE (passHandsOver());
    }
}

TEST_F (StoppedWorker, OtherParametersNeverRebuild)
{
    const std::pair<int, float> changes[] = {
        { idxDecay, 30.0f }, { idxVol, 1.2f }, { idxExc, 3 },   { idxOct, 2 },     { idxBody, 4 },  { idxRoom, 7.0f },
        { idxMic2m, 0.9f },  { idxHf, 1.5f },  { idxGrain, 20 }, { idxWidth, 0.1f }, { idxMod, 2 }, { idxPedal, 1 },
    };
    for (const auto& [index, plain] : changes)
    {
        // The changes pile up and none is undone, so the last pass runs with all twelve moved.
        setPlain (*p, index, plain);
        EXPECT_FALSE (passHandsOver()) << paramDescs()[(size_t) index].id;
    }
}

TEST_F (StoppedWorker, CountingShapesRoundTheirParameter)
{
    struct Case
    {
        int shape;
        float raw;
        double A;
    };
    // A is min + (max - min) * raw, rounded only for shapes that count something. Halves go up: 3
    // + 29 * 0.5 is 17.5 and becomes 18.
    const Case cases[] = {
        { 11, 0.5f, 5.0 },  // nCube 1..8: 4.5 goes up
        { 18, 0.5f, 18.0 }, // recip 3..32: 17.5
        { 19, 0.5f, 50.0 }, // chaos 1..99
        { 8, 0.5f, 2.5 },   // rectPlate 1..4 stays continuous
        { 19, 1.0f, 99.0 },
        { 19, 0.0f, 1.0 },
        { 0, 0.0f, 0.0 },
    };
    for (const auto& c : cases)
    {
        setPlain (*p, idxShape, (float) c.shape);
        setPlain (*p, idxA, c.raw);
        p->workerPass();
        EXPECT_EQ (p->lastTemplateParams.shape, c.shape);
        EXPECT_DOUBLE_EQ (p->lastTemplateParams.A, c.A) << c.shape << " " << c.raw;
    }

    // The rounded value is what the change test sees.
    setPlain (*p, idxShape, 11);
    setPlain (*p, idxA, 0.5f);
    // Uses up the rebuild for A = 5, so that the passes below react to the move of A alone.
    p->workerPass();
    setPlain (*p, idxA, 0.52f); // 4.64, still 5
    EXPECT_FALSE (passHandsOver());
    setPlain (*p, idxA, 0.65f); // 5.55, now 6
    EXPECT_TRUE (passHandsOver());
}

TEST_F (StoppedWorker, NaNRebuildsEveryPass)
{
    for (int index : { idxStretch, idxA })
    {
        const float old = p->rawParams[index]->load();
        p->rawParams[index]->store (std::numeric_limits<float>::quiet_NaN());
        // NaN compares unequal even to itself, so the snapshot differs from the stored parameters
        // on each pass.
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE (passHandsOver()) << paramDescs()[(size_t) index].id;
        p->rawParams[index]->store (old);
        // The stored parameters still hold the NaN, so putting the old value back counts as one
        // more change; only the pass after that finds equality.
        EXPECT_TRUE (passHandsOver());
        EXPECT_FALSE (passHandsOver());
    }
}

TEST_F (StoppedWorker, ALockedTemplateWaitsForTheNextBlock)
{
    p->prepareToPlay (ptest::sampleRate, 512);
    {
        // The test holds the lock on the thread that runs the block. A block that waited for it
        // would spin forever, so getting past process at all shows that the audio side only tries
        // the lock.
        const juce::SpinLock::ScopedLockType lock (p->templateLock);
        process (*p, 64);
        EXPECT_FALSE (p->synth.templatePresent);
    }
    // The missed attempt left templateReady set, so this block collects the same template and
    // clears the flag.
    process (*p, 64);
    EXPECT_TRUE (p->synth.templatePresent);
    EXPECT_EQ (p->synth.templateGeneration, 1u);
    EXPECT_FALSE (p->templateReady);
    EXPECT_TRUE (sameTemplate (p->synth.activeTemplate, p->pendingTemplate));

    // The newest template wins when two arrive between blocks.
    setPlain (*p, idxStretch, 1.2f);
    // No block runs between the two passes, so the second template overwrites the first in
    // pendingTemplate and the generation rises by one, from 1 to 2.
    p->workerPass();
    setPlain (*p, idxStretch, 1.4f);
    p->workerPass();
    process (*p, 64);
    EXPECT_EQ (p->synth.templateGeneration, 2u);
    quelto::ShapeLib library;
    EXPECT_TRUE (sameTemplate (p->synth.activeTemplate, library.buildTemplate (p->templateSnapshot())));
}

// The real processor, not a subclass that records the calls: the worker starts in the processor's
// constructor and would call a subclass's overrides before the subclass is built.
TEST_F (StoppedWorker, ProgramStepTakesTheLatestProgramModuloTheProgramCount)
{
    ASSERT_EQ (p->getNumPrograms(), 121);
    constexpr int before = 60;

    struct Case
    {
        std::vector<int> stored;
        int selected; // -1: none
    };
    // With 121 programs, 125 wraps to 4, while 120 is the last valid index and stays. For 3 and 7
    // the second store replaces the first, since pendingProgram holds a single value.
    const Case cases[] = { { { 125 }, 4 }, { { 0 }, 0 }, { { 3, 7 }, 7 }, { {}, -1 }, { { 120 }, 120 } };
    for (const auto& c : cases)
    {
        // Program 60 is none of the expected results, so a step that does nothing would show. The
        // pass after it collects the template this change causes; otherwise the hand-over checked
        // below could stem from it.
        p->setCurrentProgram (before);
        p->workerPass();
        for (int program : c.stored)
            p->pendingProgram = program;

        // The program's preset moves template fields, and the same pass's snapshot already sees them.
        EXPECT_EQ (passHandsOver(), c.selected >= 0) << c.selected;
        EXPECT_EQ (p->getCurrentProgram(), c.selected >= 0 ? c.selected : before);
        // The request is used up by the pass, so a later pass would not select the program again.
        EXPECT_EQ (p->pendingProgram, -1);
        // Equality with a fresh snapshot shows that the program was applied before the pass took
        // its own; the other order would leave the old program's fields here.
        const auto now = p->templateSnapshot();
        EXPECT_EQ (p->lastTemplateParams.shape, now.shape);
        EXPECT_EQ (p->lastTemplateParams.A, now.A);
        EXPECT_EQ (p->lastTemplateParams.stretch, now.stretch);
        EXPECT_EQ (p->lastTemplateParams.pos, now.pos);
    }
}

namespace
{
std::array<float, numParams> rawValues (const QueltoProcessor& p)
{
    std::array<float, numParams> values {};
    for (int i = 0; i < numParams; ++i)
        values[(size_t) i] = p.raw (i);
    return values;
}

// 0xC3 is a program change on channel 4, followed by one data byte, so program has to stay within
// 0 to 127. The call only records the request; the parameters move in the next workerPass.
void programChangeFromMidi (QueltoProcessor& p, int program)
{
    const juce::uint8 message[] = { 0xC3, (juce::uint8) program };
    p.handleMidiEvent (message, 2);
}
} // namespace

// The worker applies a MIDI program change up to a pass after it arrived; what was set in between
// came after the program and stays.
TEST_F (StoppedWorker, ParametersSetAfterAMidiProgramChangeKeepTheirValues)
{
    constexpr int program = 27; // bronze "Bonsho"
    // Selecting the program directly gives the reference for what the delayed MIDI route should
    // produce.
    p->setCurrentProgram (program);
    const auto programValues = rawValues (*p);

    struct Case
    {
        const char* name;
        std::vector<std::pair<int, float>> setAfter;
        std::vector<int> kept;
    };
    const Case cases[] = {
        { "nothing", {}, {} },
        { "hardness and width", { { idxHard, 0.91f }, { idxWidth, 0.05f } }, { idxHard, idxWidth } },
        // "A" is in the units of its shape: a shape set afterwards keeps it too.
        { "shape", { { idxShape, 12.0f } }, { idxShape, idxA } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Starts from another program, so that values can match the reference only if the worker
        // applied it.
        p->setCurrentProgram (0);
        programChangeFromMidi (*p, program);
        for (const auto& [index, value] : c.setAfter)
            setPlain (*p, index, value);
        // Taken after the later edits but before the worker runs. In the shape row A was not
        // edited, so what it keeps is the value from program 0.
        const auto before = rawValues (*p);

        p->workerPass();
        EXPECT_EQ (p->getCurrentProgram(), program);
        for (int i = 0; i < numParams; ++i)
        {
            // Parameters listed as kept are held against the values before the pass, the others
            // against the program's own.
            const bool kept = std::find (c.kept.begin(), c.kept.end(), i) != c.kept.end();
            EXPECT_EQ (p->raw (i), kept ? before[(size_t) i] : programValues[(size_t) i]) << paramDescs()[(size_t) i].id;
        }
    }
}

TEST_F (StoppedWorker, AStateRestoredAfterAMidiProgramChangeStandsWhole)
{
    p->setCurrentProgram (5);
    // An edit on top of program 5 makes the saved state differ from the plain preset, so
    // reselecting program 5 would not pass for a restore.
    setPlain (*p, idxHard, 0.91f);
    juce::MemoryBlock state;
    p->getStateInformation (state);
    const auto stateValues = rawValues (*p);

    p->setCurrentProgram (0);
    // The request for 27 is still waiting when the state arrives. The restore has to cancel it, or
    // the next pass would overwrite the restored values.
    programChangeFromMidi (*p, 27);
    p->setStateInformation (state.getData(), (int) state.getSize());
    p->workerPass();
    EXPECT_EQ (rawValues (*p), stateValues);
    EXPECT_EQ (p->getCurrentProgram(), 5);

    // A program change after the restore is applied as usual.
    programChangeFromMidi (*p, 27);
    p->workerPass();
    EXPECT_EQ (p->getCurrentProgram(), 27);
}

TEST (WorkerThread, RunningWorkerHandsOverOnlyAfterTemplateChanges)
{
    auto p = ptest::playingProcessor();
    const auto generation = p->synth.templateGeneration;

    // Plays short blocks until the time is up or the generation reaches until. Blocks are needed
    // because only they collect a template, and the sleep gives the worker time to run.
    auto runFor = [&] (int milliseconds, uint64_t until)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;
        while (juce::Time::getMillisecondCounter() < end && p->synth.templateGeneration < until)
        {
            process (*p, 64);
            juce::Thread::sleep (2);
        }
    };

    // Aiming at generation + 1 ends the wait early if an unwanted hand-over happens; otherwise the
    // full 100 ms pass quietly.
    runFor (100, generation + 1);
    EXPECT_EQ (p->synth.templateGeneration, generation);

    setPlain (*p, idxDecay, 10.0f);
    runFor (100, generation + 1);
    EXPECT_EQ (p->synth.templateGeneration, generation);

    setPlain (*p, idxStretch, 1.3f);
    // The 5000 ms are only an upper limit for a slow machine, as the loop ends with the block that
    // collects the template.
    runFor (5000, generation + 1);
    EXPECT_EQ (p->synth.templateGeneration, generation + 1);
    EXPECT_GT (p->synth.activeTemplate.count, 0);
}
