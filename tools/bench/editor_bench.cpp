// Cost of the editor's status tick on the message thread, 30 times a second while the editor is open.
// - tick/<ring>: PageBridge::tick with the page ready, the message serialised as the browser
//   component serialises every event it emits (JSON text, escaped into a script argument). The ring
//   holds silence, or a chord that the audio thread moves on by one block between ticks.
//   "percentOfOneCore" is the time per tick over the 33 ms between ticks.
// - spectrum/<ring>: the analysis alone (window, transform, smoothing, 256 points).
#include "editor/PageBridge.h"
#include "processor/QueltoProcessor.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <chrono>
#include <cmath>
#include <memory>

namespace
{
constexpr double tickPeriodSeconds = 0.033;
constexpr int blockSize = 512;

enum Ring
{
    silent,
    chord
};

// A processor whose ring holds silence, or three partials of a chord that move on by one block.
struct Fixture
{
    explicit Fixture (Ring r) : ring (r)
    {
        processor->stopThread (4000);
        processor->prepareToPlay (48000.0, blockSize);
    }

    void advance()
    {
        if (ring == silent)
            return;
        int pos = processor->scopeWritePos.load();
        for (int i = 0; i < blockSize; ++i, ++written)
        {
            const double t = written / 48000.0;
            const double s = 0.2 * (std::sin (2.0 * juce::MathConstants<double>::pi * 261.63 * t)
                                    + std::sin (2.0 * juce::MathConstants<double>::pi * 329.63 * t)
                                    + std::sin (2.0 * juce::MathConstants<double>::pi * 392.0 * t));
            processor->scopeRing[pos].store ((float) s, std::memory_order_relaxed);
            pos = (pos + 1) % QueltoProcessor::scopeSize;
        }
        processor->scopeWritePos = pos;
    }

    Ring ring;
    int64_t written = 0;
    std::unique_ptr<QueltoProcessor> processor = std::make_unique<QueltoProcessor>();
};

// What juce::WebBrowserComponent does with every event before it leaves the process.
size_t serialiseAsTheBrowserDoes (const juce::var& message)
{
    const auto text = juce::JSON::toString (message, true).replace ("\\", "\\\\").replace ("'", "\\'");
    return (size_t) ("window.__JUCE__.backend.emitByBackend(\"fromPlugin\", " + text.quoted ('\'') + ");").length();
}

// Times only the call, not the audio thread's block in between.
template <typename Fn>
void timeEach (benchmark::State& state, Fixture& f, Fn&& call)
{
    double total = 0.0;
    for (auto _ : state)
    {
        f.advance();
        const auto start = std::chrono::steady_clock::now();
        call();
        const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime (seconds);
        total += seconds;
    }
    state.counters["percentOfOneCore"] = benchmark::Counter (100.0 * total / tickPeriodSeconds, benchmark::Counter::kAvgIterations);
}

void tick (benchmark::State& state, Ring ring)
{
    static const juce::ScopedJuceInitialiser_GUI juce;
    Fixture f (ring);
    size_t characters = 0;
    PageBridge bridge (*f.processor, [&] (const juce::var& m) { characters += serialiseAsTheBrowserDoes (m); });
    bridge.handlePageEvent (juce::JSON::parse (R"({"t":"ready"})"));
    timeEach (state, f, [&] { bridge.tick(); });
    benchmark::DoNotOptimize (characters);
}

void spectrum (benchmark::State& state, Ring ring)
{
    static const juce::ScopedJuceInitialiser_GUI juce;
    Fixture f (ring);
    OutputSpectrum analysis;
    timeEach (state, f, [&] {
        analysis.analyse (f.processor->scopeRing, f.processor->scopeWritePos.load());
        benchmark::DoNotOptimize (analysis.readPoints (48000.0));
    });
}
} // namespace

BENCHMARK_CAPTURE (tick, silence, silent)->UseManualTime()->Unit (benchmark::kMicrosecond);
BENCHMARK_CAPTURE (tick, chord, chord)->UseManualTime()->Unit (benchmark::kMicrosecond);
BENCHMARK_CAPTURE (spectrum, silence, silent)->UseManualTime()->Unit (benchmark::kMicrosecond);
BENCHMARK_CAPTURE (spectrum, chord, chord)->UseManualTime()->Unit (benchmark::kMicrosecond);
