// Cost of the voice engine for every build of its resonator loop this processor runs (plain, baseline,
// AVX2, AVX-512): renderChunk with 32 voices at 8, 12, 24, 48 and 72 modes, and with 1 and 8 voices
// of 72, struck (the resonators run undriven once the pulse is over) and bowed (driven every sample);
// 32 bowed voices of 72 with the mod wheel on full vibrato (every mode's coefficients recomputed every
// chunk); and the resonators alone (resonateVoices) for 32 voices. After the runs a summary gives, per case,
// nanoseconds and cycles per mode-sample, the real-time factor at 48 kHz, and the limit of the build:
// a mode-sample needs 4 multiplications (5 when driven), and the processor is taken to issue 2 vector
// multiplications per cycle, so the limit is 4 or 5 / (2 * lanes) cycles (lanes: plain 1, baseline 2,
// AVX2 4, AVX-512 8). The clock is measured: a chain of dependent integer additions (one cycle each)
// timed against the steady clock. Pin the run to one core (taskset -c N) for steady figures.
#include "processor/dsp/BodyResonator.h"
#include "processor/dsp/BodyTable.h"
#include "processor/dsp/ModalSynth.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

using namespace quelto;
using R = ModalSynth::Resonators;

namespace
{
constexpr double rate = 48000.0;
constexpr int chunk = 128;
constexpr int restrikeEvery = 2000; // chunks (5.3 s): keeps every mode of a struck voice above pruning
const int modeCounts[] = { 8, 12, 24, 48, 72 };
const R allBuilds[] = { R::plain, R::baseline, R::avx2, R::avx512 };

int lanesOf (R r) { return r == R::plain ? 1 : r == R::baseline ? 2 : r == R::avx2 ? 4 : 8; }
enum class Style
{
    struck,
    bowed,
    vibrato // bowed, the mod wheel on full vibrato
};
const Style allStyles[] = { Style::struck, Style::bowed, Style::vibrato };
const char* styleName (Style style)
{
    return style == Style::struck ? "struck" : style == Style::bowed ? "bowed" : "vibrato";
}

void flushDenormals()
{
#if defined(__SSE2__)
    // The processor renders with denormals flushed; so does this.
    _mm_setcsr (_mm_getcsr() | 0x8040);
#endif
}

ModeTemplate harmonics (int modes)
{
    ModeTemplate t;
    t.count = modes;
    for (int i = 0; i < modes; ++i)
    {
        t.ratio[i] = i + 1;
        t.amp[i] = 1.0 / std::sqrt (double (modes));
    }
    return t;
}

void strikeAll (ModalSynth& s, int voices)
{
    for (int n = 0; n < voices; ++n)
        s.noteOn (30 + n, 0.8); // notes 30..61: all 72 harmonics stay below 0.44 of the rate
}

void renderChunks (benchmark::State& state, R build, int voices, int modes, Style style)
{
    const bool bowed = style != Style::struck;
    flushDenormals();
    auto s = std::make_unique<ModalSynth>();
    s->prepare (rate);
    s->adoptTemplate (harmonics (modes));
    s->blockParams.decay = 120;
    s->blockParams.hf = 0;
    s->blockParams.exciter = int32_t (bowed ? ExciterType::bow : ExciterType::mallet);
    s->resonators = build;
    if (style == Style::vibrato)
        s->setModWheel (1.0);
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
    if (s->renderedModes != voices * modes)
        state.SkipWithError ("voices lost modes during the run");
}

// The resonators alone: 32 voices of ringing modes over one chunk.
void resonateOnly (benchmark::State& state, R build, int modes, bool drive)
{
    flushDenormals();
    constexpr int n = ModalSynth::numVoices;
    auto s = std::make_unique<ModalSynth>();
    ModalSynth::Voice* vs[n];
    const double* exc[n];
    bool drives[n];
    static double excSignal[chunk];
    for (int k = 0; k < chunk; ++k)
        excSignal[k] = (k % 7) * 1e-3;
    for (int j = 0; j < n; ++j)
    {
        auto& v = s->voices[j];
        v.modeCount = modes;
        for (int i = 0; i < modes; ++i)
        {
            const double radius = 0.99999, angle = 0.01 + 0.04 * i + 0.001 * j;
            v.coefRe[i] = radius * std::cos (angle);
            v.coefIm[i] = radius * std::sin (angle);
            v.re[i] = 0.01;
            v.gain[i] = 1e-3;
        }
        vs[j] = &v;
        exc[j] = excSignal;
        drives[j] = drive;
    }
    ModalSynth::BusView views[n];
    for (auto _ : state)
    {
        s->resonateVoices (vs, exc, drives, n, chunk, build, views);
        benchmark::DoNotOptimize (views);
        benchmark::ClobberMemory();
    }
}

// The body's bank over one chunk of both channels, its state ringing on.
void bodyBank (benchmark::State& state, int body)
{
    flushDenormals();
    BodyResonator r;
    r.configureBody (body, rate);
    static double in[2][chunk], out[2][chunk];
    for (int k = 0; k < chunk; ++k)
        in[0][k] = in[1][k] = (k % 7) * 1e-3 - 3e-3;
    for (auto _ : state)
    {
        r.process (in[0], in[1], out[0], out[1], chunk);
        benchmark::DoNotOptimize (out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed (state.iterations() * r.count * chunk);
    state.SetLabel (std::to_string (r.count) + " bands");
}

// Cycles per nanosecond, from a chain of dependent additions; the fastest of several runs.
double measureGHz()
{
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
    double best = 0;
    for (int run = 0; run < 5; ++run)
    {
        constexpr long blocks = 20'000'000;
        uint64_t x = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (long i = 0; i < blocks; ++i)
            asm volatile ("add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
                          : "+r"(x));
        const double ns = std::chrono::duration<double, std::nano> (std::chrono::steady_clock::now() - t0).count();
        best = std::max (best, 8.0 * blocks / ns);
    }
    return best;
#else
    return 0;
#endif
}

// Keeps each run's CPU time per iteration (nanoseconds) for the summary.
class SummaryReporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> ns;

    void ReportRuns (const std::vector<Run>& runs) override
    {
        // With --benchmark_repetitions the median stands for the case.
        for (const auto& run : runs)
            if (! run.error_occurred
                && (run.run_type == Run::RT_Iteration ? run.repetitions <= 1 : run.aggregate_name == "median"))
                ns[run.run_name.function_name] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns (runs);
    }
};

std::string renderName (R build, int voices, int modes, Style style)
{
    return std::string ("renderChunk/") + ModalSynth::nameOf (build) + "/" + std::to_string (voices) + "voices/"
           + std::to_string (modes) + "modes/" + styleName (style);
}

std::string resonateName (R build, int modes, bool drive)
{
    return std::string ("resonateVoices/") + ModalSynth::nameOf (build) + "/32voices/" + std::to_string (modes)
           + "modes/" + (drive ? "driven" : "undriven");
}
} // namespace

int main (int argc, char** argv)
{
    std::vector<R> builds;
    for (R r : allBuilds)
        if (ModalSynth::canRun (r))
            builds.push_back (r);

    for (R build : builds)
    {
        const auto add = [build] (int voices, int modes, Style style) {
            benchmark::RegisterBenchmark (renderName (build, voices, modes, style).c_str(),
                                          [=] (benchmark::State& st) { renderChunks (st, build, voices, modes, style); })
                ->Unit (benchmark::kNanosecond);
        };
        for (Style style : { Style::struck, Style::bowed })
        {
            for (int modes : modeCounts)
                add (32, modes, style);
            for (int voices : { 1, 8 })
                add (voices, 72, style);
        }
        add (32, 72, Style::vibrato);
        for (bool drive : { false, true })
            for (int modes : modeCounts)
                benchmark::RegisterBenchmark (resonateName (build, modes, drive).c_str(),
                                              [=] (benchmark::State& st) { resonateOnly (st, build, modes, drive); })
                    ->Unit (benchmark::kNanosecond);
    }

    for (int body = 1; body < numBodies; ++body)
        benchmark::RegisterBenchmark (("bodyResonator/body" + std::to_string (body)).c_str(),
                                      [=] (benchmark::State& st) { bodyBank (st, body); })
            ->Unit (benchmark::kNanosecond);

    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();

    const double ghz = measureGHz();
    const double chunkNs = chunk / rate * 1e9;
    std::printf ("\nclock: %.3f GHz (a chain of dependent integer additions, one cycle each)\n", ghz);
    std::printf ("builds this processor runs:");
    for (R build : builds)
        std::printf (" %s", ModalSynth::nameOf (build));
    std::printf ("; the engine uses %s\n", ModalSynth::nameOf (ModalSynth::fastestResonators()));
    std::printf ("limit: 4 multiplications per mode-sample undriven (struck), 5 driven (bowed), 2 vector "
                 "multiplications per cycle, lanes plain 1, baseline 2, avx2 4, avx512 8\n");

    const auto row = [&] (const char* what, R build, const char* style, int voices, int modes, int mults,
                          double perIteration, double perModes72) {
        const double modeSamples = double (voices) * modes * chunk;
        const double nsPer = perIteration / modeSamples;
        const double limitCycles = mults / (2.0 * lanesOf (build));
        std::printf ("%-15s %-9s %-9s %6d %6d %12.4f", what, ModalSynth::nameOf (build), style, voices, modes, nsPer);
        if (ghz > 0)
            std::printf (" %10.3f %10.3f %10.4f %9.2f", nsPer * ghz, limitCycles, limitCycles / ghz,
                         nsPer * ghz / limitCycles);
        else
            std::printf (" %10s %10.3f %10s %9s", "-", limitCycles, "-", "-");
        std::printf (" %10.1f", chunkNs / perIteration);
        if (perModes72 > 0)
            std::printf (" %9.2f", nsPer / (perModes72 / (double (voices) * 72 * chunk)));
        std::printf ("\n");
    };

    std::printf ("\n%-15s %-9s %-9s %6s %6s %12s %10s %10s %10s %9s %10s %9s\n", "loop", "build", "style", "voices",
                 "modes", "ns/mode-smp", "cyc/m-smp", "limit cyc", "limit ns", "x limit", "x realtime", "vs 72");
    for (R build : builds)
    {
        for (Style style : allStyles)
        {
            const int mults = style == Style::struck ? 4 : 5;
            const auto at72 = reporter.ns.find (renderName (build, 32, 72, style));
            const double ref = at72 == reporter.ns.end() || style == Style::vibrato ? 0 : at72->second;
            for (int modes : modeCounts)
                if (const auto r = reporter.ns.find (renderName (build, 32, modes, style)); r != reporter.ns.end())
                    row ("renderChunk", build, styleName (style), 32, modes, mults, r->second, ref);
            for (int voices : { 1, 8 })
                if (const auto r = reporter.ns.find (renderName (build, voices, 72, style)); r != reporter.ns.end())
                    row ("renderChunk", build, styleName (style), voices, 72, mults, r->second, 0);
        }
        for (bool drive : { false, true })
        {
            const auto at72 = reporter.ns.find (resonateName (build, 72, drive));
            const double ref = at72 == reporter.ns.end() ? 0 : at72->second;
            for (int modes : modeCounts)
                if (const auto r = reporter.ns.find (resonateName (build, modes, drive)); r != reporter.ns.end())
                    row ("resonateVoices", build, drive ? "driven" : "undriven", 32, modes, drive ? 5 : 4, r->second,
                         ref);
        }
    }
    return 0;
}
