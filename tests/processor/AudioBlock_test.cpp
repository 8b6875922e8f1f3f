/*
 * Drives a processor one host block at a time and checks what the MIDI in that block leaves in the
 * synth, the audio scratch and the fields kept for display. The chunking tests copy the synth into
 * a DirectRun before the block under test, play the expected chunks on the copy by hand and
 * compare the two exactly, so the copy has to be taken after the setup blocks and before the
 * tested one. Tests that look at something the worker thread would consume stop that thread first.
 * The remaining tests read the processor's state straight after each block.
 */
#include "ProcessorTestUtil.h"

using juce::MidiMessage;
using ptest::midiOf;
using ptest::process;
using ptest::setPlain;

namespace
{
// Compares for exact equality, since both sides should have done the same arithmetic in the same
// order. The processor's scratch is read from index 0 and the run from `from`, because the scratch
// starts over with each segment while the run keeps the whole block.
bool sameVoiceSum (const QueltoProcessor& p, const ptest::DirectRun& run, size_t from, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (p.voiceL[i] != run.left[from + i] || p.voiceR[i] != run.right[from + i])
            return false;
    return true;
}

// A held note with the vibrato on, so that every chunk boundary shows in the sound.
std::unique_ptr<QueltoProcessor> vibratoProcessor (int announcedBlock = 512)
{
    auto p = ptest::playingProcessor (announcedBlock);
    process (*p, 512, midiOf ({ { MidiMessage::noteOn (1, 48, (juce::uint8) 110), 0 },
                                { MidiMessage::controllerEvent (1, 1, 127), 0 } }));
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a pointer cannot do.
    EXPECT_NE (ptest::voiceOf (*p, 48), nullptr);
    return p;
}

bool templateWaiting (QueltoProcessor& p)
{
    // The flag is read under its lock, which is released on return, so a later block does not find
    // it taken by the test.
    const juce::SpinLock::ScopedLockType lock (p.templateLock);
    return p.templateReady;
}
} // namespace

TEST (AudioBlock, RendersInChunksThatEndAtTheEventSample)
{
    auto p = vibratoProcessor();
    // Both copies are taken before the block, as processing it moves p->synth on.
    ptest::DirectRun run (p->synth);
    ptest::DirectRun otherChunks (p->synth);

    process (*p, 512, midiOf ({ { MidiMessage::noteOn (1, 60, (juce::uint8) 127), 300 } }));

    // Chunks are at most 128 samples: 128 + 128 + 44 reaches the event at 300, and 128 + 84 fills
    // the remaining 212. Counting starts afresh at the event.
    run.render ({ 128, 128, 44 });
    run.synth->noteOn (60, 1.0);
    run.render ({ 128, 84 });
    ptest::expectSameEngine (p->synth, *run.synth);
    EXPECT_TRUE (sameVoiceSum (*p, run, 0, 512));

    // The comparison sees the chunking itself, not only the event's sample.
    otherChunks.render ({ 100, 100, 100 });
    // Three chunks of 100 also put the note at sample 300, so only the chunk boundaries before it
    // differ from the run above.
    otherChunks.synth->noteOn (60, 1.0);
    otherChunks.render ({ 128, 84 });
    EXPECT_FALSE (sameVoiceSum (*p, otherChunks, 0, 512));
}

TEST (AudioBlock, BlockLongerThanBlockSizeRunsAsSegmentsWalkingTheMidiAgain)
{
    auto p = vibratoProcessor (256);
    // The announced 256 is raised to 512, so the 1024 samples below make two segments.
    ASSERT_EQ (p->blockSize, 512);
    ptest::DirectRun run (p->synth);

    process (*p, 1024, midiOf ({ { MidiMessage::noteOn (1, 60, (juce::uint8) 127), 700 } }));

    // The first segment is four chunks of 128. The event at 700 lies 188 samples into the second,
    // reached by 128 + 60, and 128 + 128 + 68 covers the last 324. The first segment must pass
    // over the event without playing it.
    run.render ({ 128, 128, 128, 128, 128, 60 });
    run.synth->noteOn (60, 1.0);
    run.render ({ 128, 128, 68 });
    ptest::expectSameEngine (p->synth, *run.synth);
    EXPECT_TRUE (sameVoiceSum (*p, run, 512, 512)); // the scratch holds the last segment
}

TEST (AudioBlock, BlockSizeIsAtLeast512)
{
    // Pairs of announced and expected size: 64 is raised to the minimum, 1024 is kept. One
    // processor goes through them all, so the buffers must follow a repeated preparation too.
    const std::pair<int, int> cases[] = { { 64, 512 }, { 512, 512 }, { 1024, 1024 } };
    QueltoProcessor p;
    for (const auto& [announced, expected] : cases)
    {
        p.prepareToPlay (ptest::sampleRate, announced);
        EXPECT_EQ (p.blockSize, expected);
        EXPECT_EQ (p.voiceL.size(), (size_t) expected);
        EXPECT_EQ (p.bodyR.size(), (size_t) expected);
        EXPECT_EQ (p.mixBuffer.getNumChannels(), 2);
        EXPECT_EQ (p.mixBuffer.getNumSamples(), expected);
        EXPECT_EQ (p.roomBuffer.getNumSamples(), expected);
        EXPECT_EQ (p.workerSampleRate.load(), ptest::sampleRate);
    }
}

TEST (AudioBlock, SilentAndUntouchedBeforePrepare)
{
    QueltoProcessor p;
    // With the thread stopped, the pass below is the only one that publishes a template, and it
    // runs to its end before the test goes on.
    p.stopThread (4000);
    p.workerPass(); // publishes the first template
    ASSERT_TRUE (templateWaiting (p));
    p.queueNote (60, 1.0f);

    const auto out = process (p, 256, midiOf ({ { MidiMessage::noteOn (1, 62, (juce::uint8) 100), 0 },
                                                { MidiMessage::programChange (1, 5), 10 },
                                                { MidiMessage::controllerEvent (1, 1, 100), 20 } }));

    for (int c = 0; c < 2; ++c)
        EXPECT_EQ (out.findMinMax (c, 0, 256), juce::Range<float> (0.0f, 0.0f));
    // The program change and the wheel movement in the block were not acted on, and the queued
    // note still waits in the fifo.
    EXPECT_EQ (p.pendingProgram, -1);
    EXPECT_EQ (p.modWheel, 0.0f);
    EXPECT_EQ (p.uiFifo.getNumReady(), 1);
    EXPECT_TRUE (templateWaiting (p));
    EXPECT_FALSE (p.synth.templatePresent);

    // Everything that waited acts in the first block after the preparation.
    p.prepareToPlay (ptest::sampleRate, 512);
    process (p, 256);
    EXPECT_TRUE (p.synth.templatePresent);
    EXPECT_EQ (p.uiFifo.getNumReady(), 0);
    // The queue held note 60 and the earlier MIDI block note 62, so this voice can only have come
    // from the queue.
    EXPECT_NE (ptest::voiceOf (p, 60), nullptr);
}

TEST (AudioBlock, PrepareSilencesTheVoicesButKeepsTheMidiState)
{
    auto p = ptest::playingProcessor();
    // Wheel position 0 is a full bend down, -1, and controller 64 at 127 puts the pedal down. Both
    // differ from the resting state, so a preparation that reset them would show.
    process (*p, 256, midiOf ({ { MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0 },
                                { MidiMessage::pitchWheel (1, 0), 0 },
                                { MidiMessage::controllerEvent (1, 64, 127), 0 } }));
    ASSERT_EQ (ptest::activeVoiceCount (p->synth), 1);

    // The new sample rate differs from the one the voice was started at.
    p->prepareToPlay (44100.0, 512);
    EXPECT_EQ (ptest::activeVoiceCount (p->synth), 0);
    EXPECT_EQ (p->synth.bend, -1.0);
    EXPECT_TRUE (p->synth.sustain);
    EXPECT_EQ (p->pitchBend, -1.0f);
    EXPECT_TRUE (p->synth.templatePresent);
}

TEST (AudioBlock, NoteMessages)
{
    auto p = ptest::playingProcessor();

    process (*p, 64, midiOf ({ { MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0 },
                               { MidiMessage::noteOn (16, 62, (juce::uint8) 100), 5 }, // omni
                               { MidiMessage::noteOn (9, 64, (juce::uint8) 100), 6 } }));
    for (int note : { 60, 62, 64 })
    {
        const auto* v = ptest::voiceOf (*p, note);
        ASSERT_NE (v, nullptr) << note;
        EXPECT_TRUE (v->keyHeld) << note;
    }

    // The note-off for 62 arrives on channel 7 although the note was struck on channel 16:
    // releasing ignores the channel as well.
    process (*p, 64, midiOf ({ { MidiMessage::noteOn (1, 60, (juce::uint8) 0), 0 }, // velocity 0 is a note-off
                               { MidiMessage::noteOff (7, 62, (juce::uint8) 90), 0 } }));
    for (int note : { 60, 62 })
    {
        // A released voice may have ended already, so finding none is accepted as well as finding
        // one whose key is up.
        if (const auto* v = ptest::voiceOf (*p, note))
        {
            EXPECT_FALSE (v->keyHeld) << note;
        }
    }
    EXPECT_TRUE (ptest::voiceOf (*p, 64)->keyHeld);

    // Two events on one sample act in buffer order.
    process (*p, 64, midiOf ({ { MidiMessage::noteOn (1, 70, (juce::uint8) 100), 10 },
                               { MidiMessage::noteOff (1, 70), 10 },
                               { MidiMessage::noteOff (1, 72), 20 },
                               { MidiMessage::noteOn (1, 72, (juce::uint8) 100), 20 } }));
    // Acting in any other order would turn both results round: 70 would stay held and 72 would end
    // released.
    EXPECT_FALSE (ptest::voiceOf (*p, 70)->keyHeld);
    EXPECT_TRUE (ptest::voiceOf (*p, 72)->keyHeld);
}

TEST (AudioBlock, AllNotesOffControllersSilenceEveryVoice)
{
    for (int controller : { 120, 123 })
    {
        // A fresh processor for each controller, so that the second round also begins without
        // voices.
        auto p = ptest::playingProcessor();
        process (*p, 64, midiOf ({ { MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0 },
                                   { MidiMessage::noteOn (1, 67, (juce::uint8) 100), 0 } }));
        ASSERT_EQ (ptest::activeVoiceCount (p->synth), 2);

        process (*p, 64, midiOf ({ { MidiMessage::controllerEvent (3, 7, 10), 0 }, // other controllers are ignored
                                   { MidiMessage::controllerEvent (3, 11, 10), 0 } }));
        EXPECT_EQ (ptest::activeVoiceCount (p->synth), 2);

        // Sent on channel 5 while the notes came on channel 1. The voices must be gone by the end
        // of this block, 34 samples after the event, not merely released.
        process (*p, 64, midiOf ({ { MidiMessage::controllerEvent (5, controller, 0), 30 } }));
        EXPECT_EQ (ptest::activeVoiceCount (p->synth), 0) << controller;
    }
}

TEST (AudioBlock, WheelPedalAndBend)
{
    auto p = ptest::playingProcessor();

    for (int value : { 0, 64, 127 })
    {
        process (*p, 32, midiOf ({ { MidiMessage::controllerEvent (2, 1, value), 3 } }));
        // The synth keeps the wheel as a double and the processor as a float, so each is compared
        // with a division done in its own precision.
        EXPECT_EQ (p->synth.wheel, value / 127.0);
        EXPECT_EQ (p->modWheel, (float) value / 127.0f);
    }

    struct Pedal
    {
        int pedalChoice;
        int value;
        bool down;
    };
    // Choice 0 is down from 64 upwards, and choice 1 is reversed, down up to 63. The expected
    // state alternates from row to row, so no row can pass on what the one before it left behind.
    const Pedal pedals[] = { { 0, 64, true }, { 0, 63, false }, { 0, 127, true }, { 0, 0, false },
                             { 1, 0, true },  { 1, 127, false }, { 1, 63, true }, { 1, 64, false } };
    for (const auto& c : pedals)
    {
        setPlain (*p, idxPedal, (float) c.pedalChoice);
        process (*p, 32, midiOf ({ { MidiMessage::controllerEvent (4, 64, c.value), 0 } }));
        EXPECT_EQ (p->synth.sustain, c.down) << c.pedalChoice << " " << c.value;
        EXPECT_EQ (p->sustainDown, c.down) << c.pedalChoice << " " << c.value;
    }

    // The bend is (wheel - 8192) / 8192: 4096 gives -0.5, and the highest position, 16383, stops
    // just short of 1.
    const std::pair<int, double> bends[] = { { 0, -1.0 }, { 8192, 0.0 }, { 16383, 8191.0 / 8192.0 }, { 4096, -0.5 } };
    for (const auto& [wheel, bend] : bends)
    {
        process (*p, 32, midiOf ({ { MidiMessage::pitchWheel (11, wheel), 0 } }));
        EXPECT_EQ (p->synth.bend, bend) << wheel;
        EXPECT_EQ (p->pitchBend, (float) bend) << wheel;
    }
}

TEST (AudioBlock, ProgramChangeIsLeftForTheWorker)
{
    auto p = ptest::playingProcessor();
    // A running worker could take the pending program before the test reads it.
    p->stopThread (4000);

    process (*p, 64, midiOf ({ { MidiMessage::programChange (1, 5), 0 } }));
    EXPECT_EQ (p->pendingProgram, 5);

    // There is room for one pending program: 9 replaces 7 from the same block, and the 5 nobody
    // took.
    process (*p, 64, midiOf ({ { MidiMessage::programChange (1, 7), 0 }, { MidiMessage::programChange (14, 9), 40 } }));
    EXPECT_EQ (p->pendingProgram, 9);
}

TEST (AudioBlock, HeldNotesWords)
{
    auto p = ptest::playingProcessor();
    process (*p, 64, midiOf ({ { MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0 },
                               { MidiMessage::noteOn (1, 64, (juce::uint8) 100), 0 } }));
    // Note n is bit n % 32 of word n / 32: 60 is bit 28 of word 1, and 64 is bit 0 of word 2.
    EXPECT_EQ (p->heldNotes[0], 0u);
    EXPECT_EQ (p->heldNotes[1], 1u << 28);
    EXPECT_EQ (p->heldNotes[2], 1u);
    EXPECT_EQ (p->heldNotes[3], 0u);

    // A voice kept by the pedal after its key went up is not held.
    process (*p, 64, midiOf ({ { MidiMessage::controllerEvent (1, 64, 127), 0 },
                               { MidiMessage::noteOff (1, 60), 1 },
                               { MidiMessage::noteOn (1, 96, (juce::uint8) 100), 2 },
                               { MidiMessage::noteOn (1, 31, (juce::uint8) 100), 3 } }));
    // The voice of 60 still sounds, yet its bit is cleared. The new notes 31 and 96 sit on word
    // edges: the top bit of word 0 and the lowest of word 3.
    ASSERT_NE (ptest::voiceOf (*p, 60), nullptr);
    EXPECT_EQ (p->heldNotes[0], 1u << 31);
    EXPECT_EQ (p->heldNotes[1], 0u);
    EXPECT_EQ (p->heldNotes[2], 1u);
    EXPECT_EQ (p->heldNotes[3], 1u);
}

TEST (AudioBlock, DisplayCountsAndScopePosition)
{
    auto p = ptest::playingProcessor();
    // Positions are compared with this start, which need not be 0, and wrap at scopeSize.
    const int startPos = p->scopeWritePos;

    process (*p, 512, midiOf ({ { MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0 },
                                { MidiMessage::noteOn (1, 67, (juce::uint8) 100), 0 } }));
    EXPECT_EQ (p->activeVoices, 2);
    EXPECT_EQ (p->activeVoices, p->synth.renderedVoices);
    EXPECT_EQ (p->activeModes, p->synth.renderedModes);
    EXPECT_GT (p->activeModes, 0);
    EXPECT_EQ (p->scopeWritePos, (startPos + 512) % QueltoProcessor::scopeSize);

    for (int i = 0; i < 8; ++i)
        process (*p, 512);
    EXPECT_EQ (p->scopeWritePos, (startPos + 9 * 512) % QueltoProcessor::scopeSize);

    // A block of no samples publishes the previous counts again.
    const int modes = p->activeModes;
    // The counts come from the last rendering, and a block without samples renders nothing, so
    // they stay even with all notes off in it.
    process (*p, 0, midiOf ({ { MidiMessage::allNotesOff (1), 0 } }));
    EXPECT_EQ (p->activeVoices, 2);
    EXPECT_EQ (p->activeModes, modes);
    EXPECT_EQ (p->scopeWritePos, (startPos + 9 * 512) % QueltoProcessor::scopeSize);
}

TEST (AudioBlock, OneOrNoOutputChannel)
{
    auto p = ptest::playingProcessor();
    const auto mono = process (*p, 256, midiOf ({ { MidiMessage::noteOn (1, 60, (juce::uint8) 127), 0 } }), 1);
    EXPECT_GT (mono.getMagnitude (0, 0, 256), 0.0f);

    // Without an output channel the engine still runs: the voice struck in the mono block is still
    // counted.
    const auto none = process (*p, 256, {}, 0);
    EXPECT_EQ (none.getNumChannels(), 0);
    EXPECT_EQ (p->activeVoices, 1);
}
