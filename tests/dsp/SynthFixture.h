/*
 * Helpers that set up a modal synth for a test, render it and look into its voices. A mode
 * template is built first and handed to an engine that is prepared for its sample rate before it
 * adopts the template. The voice queries read the engine's own voice array and count only voices
 * flagged active.
 */
#pragma once

#include "processor/dsp/ModalSynth.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <vector>

namespace quelto::test
{

inline ModeTemplate makeTemplate (std::initializer_list<double> ratios, std::initializer_list<double> amps = {})
{
    ModeTemplate t;
    int i = 0;
    for (double r : ratios)
        t.ratio[i++] = r;
    t.count = i;
    i = 0;
    for (double a : amps)
        t.amp[i++] = a;
    // Modes without a given amplitude get 1 / count: four ratios and no amplitudes give 0.25 each.
    for (int j = i; j < t.count; ++j)
        t.amp[j] = 1.0 / t.count;
    return t;
}

// n harmonic modes, ratios 1..n, equal amplitudes.
inline ModeTemplate harmonicTemplate (int n)
{
    ModeTemplate t;
    t.count = n;
    for (int i = 0; i < n; ++i)
    {
        t.ratio[i] = i + 1;
        // The squares sum to 1 for any n: four modes get 0.5 each.
        t.amp[i] = 1.0 / std::sqrt (double (n));
    }
    return t;
}

// The engine is about 200 kB: keep it off the test's stack.
inline std::unique_ptr<ModalSynth> makeSynth (const ModeTemplate& t, double rate = 48000.0)
{
    auto s = std::make_unique<ModalSynth>();
    s->prepare (rate);
    s->adoptTemplate (t);
    return s;
}

inline int activeCount (const ModalSynth& s)
{
    int n = 0;
    for (const auto& v : s.voices)
        n += v.active ? 1 : 0;
    return n;
}

inline int voiceIndexOf (const ModalSynth& s, int note)
{
    for (int i = 0; i < ModalSynth::numVoices; ++i)
        if (s.voices[i].active && s.voices[i].note == note)
            return i;
    return -1;
}

// Renders n samples in chunks of `chunk` and returns the left and right signals.
struct Rendered
{
    std::vector<double> left, right;
};

inline Rendered render (ModalSynth& s, int n, int chunk = 128)
{
    Rendered r { std::vector<double> (size_t (n)), std::vector<double> (size_t (n)) };
    for (int done = 0; done < n;)
    {
        // The last chunk may be shorter: 300 samples go as 128, 128 and 44.
        const int c = std::min (chunk, n - done);
        s.renderChunk (r.left.data() + done, r.right.data() + done, c);
        done += c;
    }
    return r;
}

} // namespace quelto::test
