/*
 * Checks how walkSegment cuts a stretch of a MIDI buffer into render chunks and events. Both
 * callbacks append to one list of strings, so a single comparison covers the chunk sizes, the
 * offsets and the order of rendering against event handling. Each table row gives the buffer, the
 * start and length of the segment and the expected list.
 */
#include "processor/SegmentWalk.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace
{
// The walk written as text: "r0+128" renders 128 samples from segment offset 0, "e60" handles the
// event whose note number is 60.
std::vector<std::string> walk (const juce::MidiBuffer& midi, int start, int length)
{
    std::vector<std::string> steps;
    // The fourth argument caps a chunk at 128 samples. The callbacks run during the call, so
    // capturing the list by reference is enough.
    walkSegment (
        midi, start, length, 128,
        [&] (int offset, int count)
        {
            std::ostringstream step;
            step << "r" << offset << "+" << count;
            steps.push_back (step.str());
        },
        [&] (const juce::MidiMessageMetadata& m)
        {
            std::ostringstream step;
            step << "e" << (int) m.data[1];
            steps.push_back (step.str());
        });
    return steps;
}

// MidiBuffer sorts by position and keeps insertion order among equal positions, which the row with
// two events at 10 relies on.
juce::MidiBuffer notesAt (std::initializer_list<std::pair<int, int>> noteAndPosition)
{
    juce::MidiBuffer midi;
    for (const auto& [note, position] : noteAndPosition)
        midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), position);
    return midi;
}

using Steps = std::vector<std::string>;
} // namespace

TEST (SegmentWalk, ChunksEndAtEveryEventAndAtMostEvery128Samples)
{
    struct Case
    {
        const char* name;
        juce::MidiBuffer midi;
        int start;
        int length;
        Steps steps;
    };
    // In the last row the segment covers 512 to 1023. The event at 700 becomes offset 188, so the
    // chunks before it are 128 and 60, and the remaining 324 samples split into 128, 128 and 68.
    // The events at 100 and 1100 lie outside and leave no step.
    const Case cases[] = {
        { "no events", {}, 0, 512, { "r0+128", "r128+128", "r256+128", "r384+128" } },
        { "short segment", {}, 0, 84, { "r0+84" } },
        { "empty segment", notesAt ({ { 1, 0 } }), 0, 0, {} },
        { "one event at 300", notesAt ({ { 1, 300 } }), 0, 512,
          { "r0+128", "r128+128", "r256+44", "e1", "r300+128", "r428+84" } },
        { "event at 0 comes before any sample", notesAt ({ { 1, 0 } }), 0, 200, { "e1", "r0+128", "r128+72" } },
        { "two events at one position, in buffer order", notesAt ({ { 1, 10 }, { 2, 10 } }), 0, 20,
          { "r0+10", "e1", "e2", "r10+10" } },
        { "event on the last sample", notesAt ({ { 1, 99 } }), 0, 100, { "r0+99", "e1", "r99+1" } },
        { "event at the segment end belongs to the next", notesAt ({ { 1, 100 } }), 0, 100, { "r0+100" } },
        { "second segment skips earlier events and offsets later ones", notesAt ({ { 1, 100 }, { 2, 700 }, { 3, 1100 } }),
          512, 512, { "r0+128", "r128+60", "e2", "r188+128", "r316+128", "r444+68" } },
    };

    for (const auto& c : cases)
        EXPECT_EQ (walk (c.midi, c.start, c.length), c.steps) << c.name;
}
