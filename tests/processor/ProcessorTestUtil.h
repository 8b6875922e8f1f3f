/*
 * Drives a processor block by block and checks the state of its synth engine. A test usually takes
 * a processor that has been prepared and pumped until its first template is present, sends it
 * parameters and MIDI, and reads the returned audio or the engine's voices. For exact checks,
 * DirectRun copies the engine before a block, renders the copy in chosen chunk sizes, and
 * expectSameEngine compares both afterwards.
 */
#pragma once

#include "processor/QueltoProcessor.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace ptest
{
constexpr double sampleRate = 48000.0;

// Sets a parameter in its own units (a choice by index), as a host or the editor would.
inline void setPlain (QueltoProcessor& p, int index, float plain)
{
    auto* param = p.valueTreeState.getParameter (paramDescs()[(size_t) index].id);
    // The host-facing setter takes a normalised value, so the plain value goes through the
    // parameter's own range first.
    param->setValueNotifyingHost (param->convertTo0to1 (plain));
}

inline juce::RangedAudioParameter& param (QueltoProcessor& p, int index)
{
    return *p.valueTreeState.getParameter (paramDescs()[(size_t) index].id);
}

inline juce::AudioBuffer<float> process (QueltoProcessor& p, int numSamples, const juce::MidiBuffer& midi = {},
                                         int channels = 2)
{
    juce::AudioBuffer<float> buffer (channels, numSamples);
    // Ones instead of silence make a block that leaves the buffer untouched, or adds to it,
    // distinguishable from one that writes silence.
    for (int c = 0; c < channels; ++c)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (c), 1.0f, numSamples);
    juce::MidiBuffer events (midi);
    p.processBlock (buffer, events);
    return buffer;
}

inline juce::MidiBuffer midiOf (std::initializer_list<std::pair<juce::MidiMessage, int>> events)
{
    juce::MidiBuffer midi;
    for (const auto& [message, position] : events)
        midi.addEvent (message, position);
    return midi;
}

// Runs empty blocks until the worker's first template has been adopted.
inline bool waitForTemplate (QueltoProcessor& p)
{
    // Gives up after 1000 blocks, at least two seconds of sleeping. How many blocks run depends on
    // thread timing, so engine state such as phases can differ between runs.
    for (int i = 0; i < 1000 && ! p.synth.templatePresent; ++i)
    {
        process (p, 64);
        juce::Thread::sleep (2);
    }
    return p.synth.templatePresent;
}

// A prepared processor whose engine already has its first template; the build's hall unless given one.
inline std::unique_ptr<QueltoProcessor> playingProcessor (int announcedBlock = 512,
                                                         std::unique_ptr<quelto::HallReverb> hall = nullptr)
{
    auto p = std::make_unique<QueltoProcessor> (std::move (hall));
    p->prepareToPlay (sampleRate, announcedBlock);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a timeout the test is marked failed but still receives the processor.
    EXPECT_TRUE (waitForTemplate (*p));
    return p;
}

// Returns the first match in slot order, or null if no active voice has the note. The pointer
// refers into the processor's own voice array and must not outlive it.
inline const quelto::ModalSynth::Voice* voiceOf (const QueltoProcessor& p, int note)
{
    for (const auto& v : p.synth.voices)
        if (v.active && v.note == note)
            return &v;
    return nullptr;
}

inline int activeVoiceCount (const quelto::ModalSynth& synth)
{
    int count = 0;
    for (const auto& v : synth.voices)
        count += v.active ? 1 : 0;
    return count;
}

// A copy of the processor's engine driven through an explicit schedule, to compare with what
// processBlock did to the engine itself.
struct DirectRun
{
    // Copies the state at construction, so create this before the processBlock call it is compared
    // with.
    explicit DirectRun (const quelto::ModalSynth& engine) : synth (std::make_unique<quelto::ModalSynth> (engine)) {}

    void render (std::initializer_list<int> counts)
    {
        for (int count : counts)
        {
            left.resize (left.size() + (size_t) count);
            right.resize (right.size() + (size_t) count);
            // Pointers are taken after the resize, which may reallocate. Counts {100, 28} write at
            // offsets 0 and 100, leaving 128 continuous samples.
            synth->renderChunk (left.data() + left.size() - count, right.data() + right.size() - count, count);
        }
    }

    std::unique_ptr<quelto::ModalSynth> synth;
    std::vector<double> left, right;
};

inline void expectSameEngine (const quelto::ModalSynth& a, const quelto::ModalSynth& b)
{
    // Floating-point state is compared exactly, without tolerance, so even a rounding difference
    // fails.
    EXPECT_EQ (a.rngState, b.rngState);
    EXPECT_EQ (a.vibratoPhase, b.vibratoPhase);
    EXPECT_EQ (a.ageCounter, b.ageCounter);
    EXPECT_EQ (a.bend, b.bend);
    EXPECT_EQ (a.wheel, b.wheel);
    EXPECT_EQ (a.sustain, b.sustain);
    EXPECT_EQ (a.renderedVoices, b.renderedVoices);
    EXPECT_EQ (a.renderedModes, b.renderedModes);
    for (int i = 0; i < quelto::ModalSynth::numVoices; ++i)
    {
        const auto& va = a.voices[i];
        const auto& vb = b.voices[i];
        ASSERT_EQ (va.active, vb.active) << "voice " << i;
        // Must stop here on a mismatch, since this count bounds the mode loop below for both
        // voices.
        ASSERT_EQ (va.modeCount, vb.modeCount) << "voice " << i;
        EXPECT_EQ (va.note, vb.note) << "voice " << i;
        EXPECT_EQ (va.keyHeld, vb.keyHeld) << "voice " << i;
        for (int m = 0; m < va.modeCount; ++m)
            ASSERT_TRUE (va.re[m] == vb.re[m] && va.im[m] == vb.im[m] && va.gain[m] == vb.gain[m]) << "voice " << i << " mode " << m;
    }
}
} // namespace ptest
