/*
 * Tests the path of a note from the user interface: queueNote and queueAllNotesOff put events in
 * uiFifo, and the next processed block takes them out in order, ahead of its own MIDI, and passes
 * them to the synth. The tests fill the queue or mix it with MIDI, run a block and look at the
 * voices that are left.
 */
#include "ProcessorTestUtil.h"

#include <limits>

using juce::MidiMessage;
using ptest::midiOf;
using ptest::process;

TEST (NoteQueue, HoldsAt255EventsAndDropsTheNext)
{
    auto p = ptest::playingProcessor();

    // These 254 events stay within notes 40 to 79, so note 90 takes the last free place and none
    // of them touches its voice.
    for (int i = 0; i < 254; ++i)
        p->queueNote (40 + i % 40, i % 2 == 0 ? 0.5f : 0.0f);
    p->queueNote (90, 1.0f);
    p->queueAllNotesOff(); // the 256th: dropped, so it cannot silence note 90
    EXPECT_EQ (p->uiFifo.getNumReady(), 255);

    process (*p, 64);
    EXPECT_EQ (p->uiFifo.getNumReady(), 0);
    ASSERT_NE (ptest::voiceOf (*p, 90), nullptr);
    EXPECT_TRUE (ptest::voiceOf (*p, 90)->keyHeld);

    // The block has emptied the queue, so 255 of these 256 fit again.
    for (int i = 0; i < 256; ++i)
        p->queueNote (60, 0.0f);
    EXPECT_EQ (p->uiFifo.getNumReady(), 255);
}

TEST (NoteQueue, DrainedBeforeTheBlocksMidiEvenAtSampleZero)
{
    auto p = ptest::playingProcessor();

    // In the other order the note-off would find no voice and note 60 would stay held.
    p->queueNote (60, 1.0f);
    process (*p, 64, midiOf ({ { MidiMessage::noteOff (1, 60), 0 } }));
    ASSERT_NE (ptest::voiceOf (*p, 60), nullptr);
    EXPECT_FALSE (ptest::voiceOf (*p, 60)->keyHeld);

    p->queueNote (62, 0.0f);
    process (*p, 64, midiOf ({ { MidiMessage::noteOn (1, 62, (juce::uint8) 100), 0 } }));
    EXPECT_TRUE (ptest::voiceOf (*p, 62)->keyHeld);
}

TEST (NoteQueue, PanicThenNoteInOneInterval)
{
    auto p = ptest::playingProcessor();
    process (*p, 64, midiOf ({ { MidiMessage::noteOn (1, 50, (juce::uint8) 100), 0 } }));
    ASSERT_NE (ptest::voiceOf (*p, 50), nullptr);

    p->queueAllNotesOff();
    p->queueNote (62, 0.8f);
    process (*p, 64);
    EXPECT_EQ (ptest::voiceOf (*p, 50), nullptr);
    ASSERT_NE (ptest::voiceOf (*p, 62), nullptr);
    EXPECT_EQ (ptest::activeVoiceCount (p->synth), 1);
}

TEST (NoteQueue, EventsReachTheEngineAsTheirTypeAndVelocitySay)
{
    struct Case
    {
        const char* name;
        UiEvent event;
        void (*expected) (quelto::ModalSynth&);
    };
    // NaN fails every comparison, so a test for velocity <= 0 would let it through as a note-on.
    const Case cases[] = {
        { "velocity above 1 passes unchanged", { 0, 64, 1.5f }, [] (quelto::ModalSynth& s) { s.noteOn (64, 1.5); } },
        { "velocity 0 is a note-off", { 0, 60, 0.0f }, [] (quelto::ModalSynth& s) { s.noteOff (60); } },
        { "negative velocity is a note-off", { 0, 60, -0.5f }, [] (quelto::ModalSynth& s) { s.noteOff (60); } },
        { "NaN velocity is a note-off", { 0, 60, std::numeric_limits<float>::quiet_NaN() },
          [] (quelto::ModalSynth& s) { s.noteOff (60); } },
        { "type 1 ignores note and velocity", { 1, 64, 1.0f }, [] (quelto::ModalSynth& s) { s.allNotesOff(); } },
        { "any other type is a note", { 7, 64, 0.25f }, [] (quelto::ModalSynth& s) { s.noteOn (64, 0.25); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto p = ptest::playingProcessor();
        // Note 60 is already held, so that a note-off has a voice to act on; with no voice, those
        // cases could pass without doing anything.
        process (*p, 64, midiOf ({ { MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0 } }));

        ptest::DirectRun run (p->synth);
        p->handleUiEvent (c.event);
        c.expected (*run.synth);
        ptest::expectSameEngine (p->synth, *run.synth);
    }
}
