#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>

// Renders the segment [start, start + length) of a block in chunks of at most maxChunk samples that
// also end at every MIDI event inside it, so each event acts at its own sample. The buffer is walked
// from its first event for every segment; events of earlier segments are passed over.
// render (offset, count) takes offsets into the segment; handle (metadata) takes one event.
template <typename Render, typename Handle>
void walkSegment (const juce::MidiBuffer& midi, int start, int length, int maxChunk, Render&& render, Handle&& handle)
{
    int done = 0;
    auto renderUpTo = [&] (int end)
    {
        while (done < end)
        {
            const int count = std::min (end - done, maxChunk);
            render (done, count);
            done += count;
        }
    };

    for (const auto metadata : midi)
    {
        const int e = metadata.samplePosition - start;
        if (e < 0)
            continue;
        if (e >= length)
            break;
        renderUpTo (e);
        handle (metadata);
    }

    renderUpTo (length);
}
