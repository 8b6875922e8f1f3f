// Cost of ModalSynth::renderChunk: 1, 8 and 32 voices of 72 modes, struck (the resonators run
// undriven) and bowed (driven every sample), with the grouped resonator loop and with the plain one.
// After the runs a summary gives fast/plain and the share of one core's real time at 48 kHz.
// "resonate72" times the resonator loop alone in its three builds (baseline grouped, AVX2 grouped,
// plain); on a processor without AVX2 the avx2 row runs the baseline.
#include "processor/dsp/ModalSynth.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

using namespace quelto;

namespace
{
constexpr double rate = 48000.0;
constexpr int chunk = 128;
constexpr int restrikeEvery = 2000; // chunks (5.3 s): keeps every mode of a struck voice above pruning

const char* styleName (int bowed) { return bowed ? "bowed" : "struck"; }
const char* loopName (int plain) { return plain ? "plain" : "fast"; }

void strikeAll (ModalSynth& s, int voices)
{
    for (int n = 0; n < voices; ++n)
        s.noteOn (30 + n, 0.8); // notes 30..61: all 72 harmonics stay below 0.44 of the rate
}

void renderChunks (benchmark::State& state, int voices, bool bowed, bool plain)
{
#if defined(__SSE2__)
    // The processor renders with denormals flushed; so does this.
    _mm_setcsr (_mm_getcsr() | 0x8040);
#endif
    auto s = std::make_unique<ModalSynth>();
    s->prepare (rate);
    ModeTemplate t;
    t.count = MAX_MODES;
    for (int i = 0; i < MAX_MODES; ++i)
    {
        t.ratio[i] = i + 1;
        t.amp[i] = 1.0 / std::sqrt (double (MAX_MODES));
    }
    s->adoptTemplate (t);
    s->blockParams.decay = 120;
    s->blockParams.hf = 0;
    s->blockParams.exciter = int32_t (bowed ? ExciterType::bow : ExciterType::mallet);
    s->usePlainResonators = plain;
    strikeAll (*s, voices);

    double left[chunk], right[chunk];
    int sinceStrike = 0;
    for (auto _ : state)
    {
        if (++sinceStrike == restrikeEvery)
        {
            strikeAll (*s, voices);
            sinceStrike = 0;
        }
        s->renderChunk (left, right, chunk);
        benchmark::DoNotOptimize (left);
        benchmark::DoNotOptimize (right);
    }
    if (s->renderedModes != voices * MAX_MODES)
        state.SkipWithError ("voices lost modes during the run");
    state.counters["modes"] = s->renderedModes;
    // Seconds of audio per second of CPU: 1 / this is the share of one core at 48 kHz.
    state.counters["xRealtime"] = benchmark::Counter (chunk / rate, benchmark::Counter::kIsIterationInvariantRate);
}

// The resonator loop alone, one voice of 72 modes over a 128-sample chunk, in each of its builds.
void resonateOnly (benchmark::State& state, int build, bool drive)
{
    ModalSynth::Voice v;
    v.modeCount = MAX_MODES;
    for (int i = 0; i < MAX_MODES; ++i)
    {
        const double radius = 0.99999, angle = 0.01 + 0.04 * i;
        v.coefRe[i] = radius * std::cos (angle);
        v.coefIm[i] = radius * std::sin (angle);
        v.re[i] = 0.01;
        v.gain[i] = 1e-3;
    }
    double exc[chunk], a[chunk], b[chunk];
    for (int k = 0; k < chunk; ++k)
        exc[k] = (k % 7) * 1e-3;
    for (auto _ : state)
    {
        if (build == 2)
            ModalSynth::resonatePlain (v, exc, drive, a, b, chunk);
        else
            ModalSynth::resonateGrouped (v, exc, drive, a, b, chunk, build == 1);
        benchmark::DoNotOptimize (a);
        benchmark::DoNotOptimize (b);
    }
}

// Keeps each run's CPU time per chunk for the summary.
class SummaryReporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> cpuPerChunk; // by name, nanoseconds

    void ReportRuns (const std::vector<Run>& runs) override
    {
        // With --benchmark_repetitions the median stands for the case.
        for (const auto& run : runs)
            if (! run.error_occurred
                && (run.run_type == Run::RT_Iteration ? run.repetitions <= 1 : run.aggregate_name == "median"))
                cpuPerChunk[run.run_name.function_name] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns (runs);
    }
};

std::string caseName (int voices, int bowed, int plain)
{
    return std::string ("renderChunk/") + std::to_string (voices) + "voices/" + styleName (bowed) + "/" + loopName (plain);
}
} // namespace

int main (int argc, char** argv)
{
    const int voiceCounts[] = { 1, 8, 32 };
    for (int voices : voiceCounts)
        for (int bowed : { 0, 1 })
            for (int plain : { 0, 1 })
                benchmark::RegisterBenchmark (caseName (voices, bowed, plain).c_str(),
                                              [=] (benchmark::State& st) { renderChunks (st, voices, bowed, plain); })
                    ->Unit (benchmark::kMicrosecond);

    const char* builds[] = { "baseline", "avx2", "plain" };
    for (int build = 0; build < 3; ++build)
        for (bool drive : { false, true })
            benchmark::RegisterBenchmark ((std::string ("resonate72/") + builds[build] + (drive ? "/driven" : "/undriven")).c_str(),
                                          [=] (benchmark::State& st) { resonateOnly (st, build, drive); })
                ->Unit (benchmark::kMicrosecond);

    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();

    const double chunkSeconds = chunk / rate;
    std::printf ("\n%-8s %-7s %12s %12s %10s %14s %14s\n", "voices", "style", "fast us", "plain us", "fast/plain",
                 "fast % of RT", "plain % of RT");
    for (int voices : voiceCounts)
        for (int bowed : { 0, 1 })
        {
            const auto f = reporter.cpuPerChunk.find (caseName (voices, bowed, 0));
            const auto p = reporter.cpuPerChunk.find (caseName (voices, bowed, 1));
            if (f == reporter.cpuPerChunk.end() || p == reporter.cpuPerChunk.end())
                continue;
            // GetAdjustedCPUTime is in the benchmark's unit, microseconds here.
            std::printf ("%-8d %-7s %12.3f %12.3f %10.3f %13.2f%% %13.2f%%\n", voices, styleName (bowed), f->second,
                         p->second, f->second / p->second, 100 * f->second * 1e-6 / chunkSeconds,
                         100 * p->second * 1e-6 / chunkSeconds);
        }

    std::printf ("\n%-9s %-9s %12s %16s %12s\n", "loop", "drive", "us/chunk", "ns/mode-sample", "vs plain");
    for (bool drive : { false, true })
    {
        const char* d = drive ? "driven" : "undriven";
        const auto plain = reporter.cpuPerChunk.find (std::string ("resonate72/plain/") + d);
        for (const char* build : builds)
        {
            const auto r = reporter.cpuPerChunk.find (std::string ("resonate72/") + build + "/" + d);
            if (r == reporter.cpuPerChunk.end() || plain == reporter.cpuPerChunk.end())
                continue;
            std::printf ("%-9s %-9s %12.3f %16.3f %12.3f\n", build, d, r->second, r->second * 1e3 / (MAX_MODES * chunk),
                         r->second / plain->second);
        }
    }
    return 0;
}
