// Cost of the whole processor and of its hall.
// - processor/<engine>/<hall s>/<host block>/<announced>: QueltoProcessor::processBlock with 32
//   sounding voices, a body, the hall and the output stage, blocks back to back; the real-time factor
//   is processing time over audio time. engine 0 is JUCE's convolution, 1 zita-convolver's.
// - heavy/<engine>/<hall s>/<host block>/<paced>: 32 bowed voices with all 72 modes driven, every
//   microphone on. paced 1 runs like a host, one block per block duration (the audio thread at
//   real-time priority where the system grants it), so that threads of the convolution get the time
//   a host gives them; paced 0 runs the blocks back to back. Reports the mean, the 99.9th percentile
//   and the worst block as real-time factors, the blocks over their budget (over 1) and, for
//   zita-convolver, the periods in which one of its threads came late.
// - convolution/<partitioning>/<hall s>/<host block>: JUCE's convolution alone, with the mix of the
//   three microphones, for its uniform zero-latency partitioning and for two-stage non-uniform
//   partitionings with several head sizes (all of them zero latency). p999Rtf and maxBlockRtf show the
//   slow blocks: each stage does its whole multiply-accumulate in the call that completes its block.
// - roomSynthesis/<hall s>: the worker's rebuild of the three responses.
#include "processor/JuceHall.h"
#include "processor/QueltoProcessor.h"
#include "processor/dsp/RoomFeed.h"
#include "processor/dsp/RoomSynth.h"

#if QUELTO_HAVE_ZITA_CONVOLVER
 #include "processor/dsp/ZitaHall.h"
#endif

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int preparedBlock = 512; // the processor never prepares its hall for less

juce::AudioBuffer<float> hallMix (double hallSeconds)
{
    std::vector<float> left[quelto::numMics], right[quelto::numMics];
    quelto::synthesizeRoomIRs (rate, hallSeconds, 0.5, left, right);
    float g[quelto::numMics];
    quelto::micGainsFrom (0.3f, 0.4f, 0.15f, g);
    juce::AudioBuffer<float> mix (2, (int) quelto::roomMixLength (left, g));
    mix.clear();
    quelto::mixRoomResponses (left, right, g, mix.getWritePointer (0), mix.getWritePointer (1));
    return mix;
}

const juce::AudioBuffer<float>& cachedHallMix (double hallSeconds)
{
    static juce::AudioBuffer<float> shortHall = hallMix (2.5), longHall = hallMix (12.0);
    return hallSeconds < 5.0 ? shortHall : longHall;
}

void fillNoise (juce::AudioBuffer<float>& b)
{
    juce::Random random (7);
    for (int c = 0; c < b.getNumChannels(); ++c)
        for (int i = 0; i < b.getNumSamples(); ++i)
            b.setSample (c, i, random.nextFloat() * 0.2f - 0.1f);
}

struct BlockTimes
{
    std::vector<double> seconds;

    BlockTimes() { seconds.reserve (1 << 20); }

    // The mean, the 99.9th percentile and the worst block as real-time factors (the share of the
    // block's own duration that processing it took), and the blocks that took longer than that.
    void report (benchmark::State& state, int hostBlock)
    {
        if (seconds.empty())
            return;
        const double audio = hostBlock / rate;
        double total = 0.0;
        int over = 0;
        for (double t : seconds)
        {
            total += t;
            over += t > audio ? 1 : 0;
        }
        std::sort (seconds.begin(), seconds.end());
        state.counters["rtf"] = total / (double) seconds.size() / audio;
        state.counters["p999Rtf"] = seconds[std::min (seconds.size() - 1, seconds.size() * 999 / 1000)] / audio;
        state.counters["maxBlockRtf"] = seconds.back() / audio;
        state.counters["over"] = over;
        state.counters["blocks"] = (double) seconds.size();
        state.SetItemsProcessed ((int64_t) seconds.size() * hostBlock);
    }
};

// Times one call per iteration.
template <typename Fn>
void timeBlocks (benchmark::State& state, int hostBlock, Fn&& processOne)
{
    using clock = std::chrono::steady_clock;
    BlockTimes times;
    for (auto _ : state)
    {
        const auto t0 = clock::now();
        processOne();
        times.seconds.push_back (std::chrono::duration<double> (clock::now() - t0).count());
    }
    times.report (state, hostBlock);
}

// One call per block duration, as a host's audio callback comes; a late call makes the next one
// start at once. The calling thread asks for real-time priority, as a host's audio thread has.
template <typename Fn>
void timeBlocksPaced (benchmark::State& state, int hostBlock, Fn&& processOne)
{
    using clock = std::chrono::steady_clock;
    int policy = 0;
    sched_param saved {};
    pthread_getschedparam (pthread_self(), &policy, &saved);
    sched_param audio {};
    audio.sched_priority = 40;
    state.counters["rtThread"] = pthread_setschedparam (pthread_self(), SCHED_FIFO, &audio) == 0 ? 1 : 0;

    const auto duration = std::chrono::duration_cast<clock::duration> (std::chrono::duration<double> (hostBlock / rate));
    BlockTimes times;
    auto tick = clock::now();
    for (auto _ : state)
    {
        std::this_thread::sleep_until (tick);
        const auto t0 = clock::now();
        processOne();
        const double t = std::chrono::duration<double> (clock::now() - t0).count();
        times.seconds.push_back (t);
        state.SetIterationTime (t);
        tick += duration;
    }
    pthread_setschedparam (pthread_self(), policy, &saved);
    times.report (state, hostBlock);
}

// Waits (processing silence, as a host would) until the convolution has installed a response of
// the given length and finished its crossfade.
void waitForResponse (juce::dsp::Convolution& conv, int length)
{
    juce::AudioBuffer<float> silence (2, preparedBlock);
    for (int i = 0; i < 2000 && conv.getCurrentIRSize() != length; ++i)
    {
        silence.clear();
        juce::dsp::AudioBlock<float> block (silence);
        conv.process (juce::dsp::ProcessContextReplacing<float> (block));
        juce::Thread::sleep (5);
    }
    for (int i = 0; i < 20; ++i)
    {
        juce::dsp::AudioBlock<float> block (silence);
        conv.process (juce::dsp::ProcessContextReplacing<float> (block));
    }
}

// range(0): head size (0 = uniform), range(1): hall in tenths of a second, range(2): host block.
void convolution (benchmark::State& state)
{
    const int head = (int) state.range (0);
    const double hallSeconds = state.range (1) / 10.0;
    const int hostBlock = (int) state.range (2);

    auto conv = head == 0 ? std::make_unique<juce::dsp::Convolution>()
                          : std::make_unique<juce::dsp::Convolution> (juce::dsp::Convolution::NonUniform { head });
    conv->prepare ({ rate, (juce::uint32) preparedBlock, 2 });
    auto ir = cachedHallMix (hallSeconds);
    const int length = ir.getNumSamples();
    conv->loadImpulseResponse (std::move (ir), rate, juce::dsp::Convolution::Stereo::yes,
                               juce::dsp::Convolution::Trim::no, juce::dsp::Convolution::Normalise::no);
    waitForResponse (*conv, length);
    if (conv->getLatency() != 0)
        state.SkipWithError ("the hall must stay free of latency");

    juce::AudioBuffer<float> input (2, 1 << 16), work (2, hostBlock);
    fillNoise (input);
    int pos = 0;
    timeBlocks (state, hostBlock, [&] {
        for (int c = 0; c < 2; ++c)
            work.copyFrom (c, 0, input, c, pos, hostBlock);
        pos = (pos + hostBlock) % (input.getNumSamples() - hostBlock);
        juce::dsp::AudioBlock<float> block (work);
        conv->process (juce::dsp::ProcessContextReplacing<float> (block));
        benchmark::DoNotOptimize (work.getReadPointer (0));
    });
    state.SetLabel (head == 0 ? "uniform" : "non-uniform head " + std::to_string (head));
}

std::unique_ptr<quelto::HallReverb> makeHall (int engine)
{
#if QUELTO_HAVE_ZITA_CONVOLVER
    if (engine == 1)
        return std::make_unique<quelto::ZitaHall>();
#endif
    return engine == 0 ? std::make_unique<JuceHall>() : nullptr;
}

const char* engineName (int engine) { return engine == 0 ? "JUCE" : "zita-convolver"; }

int64_t latePeriods ([[maybe_unused]] const quelto::HallReverb& hall)
{
#if QUELTO_HAVE_ZITA_CONVOLVER
    if (const auto* zita = dynamic_cast<const quelto::ZitaHall*> (&hall))
        return zita->latePeriods();
#endif
    return 0;
}

void setPlain (QueltoProcessor& p, int index, float plain)
{
    auto* param = p.valueTreeState.getParameter (paramDescs()[(size_t) index].id);
    param->setValueNotifyingHost (param->convertTo0to1 (plain));
}

// A prepared processor with the given hall engine, once its template and its hall are in use; null
// (and the benchmark skipped) when they do not come.
std::unique_ptr<QueltoProcessor> readyProcessor (benchmark::State& state, int engine, double hallSeconds,
                                                 int hostBlock, int announced)
{
    auto hall = makeHall (engine);
    if (hall == nullptr)
    {
        state.SkipWithError ("this build has no zita-convolver");
        return nullptr;
    }
    auto p = std::make_unique<QueltoProcessor> (std::move (hall));
    setPlain (*p, idxRoom, (float) hallSeconds);
    setPlain (*p, idxDecay, 120.0f);
    setPlain (*p, idxBody, 3.0f); // guitar: the largest bank but one (19 bands)
    p->prepareToPlay (rate, announced);

    juce::AudioBuffer<float> buffer (2, hostBlock);
    juce::MidiBuffer none;
    const int wanted = quelto::roomIRLength (quelto::micConfigs[2], rate, (double) p->raw (idxRoom));
    for (int i = 0; i < 4000 && ! (p->synth.templatePresent && p->roomConvolution->responseLength() == wanted); ++i)
    {
        p->processBlock (buffer, none);
        juce::Thread::sleep (2);
    }
    if (p->roomConvolution->responseLength() != wanted)
    {
        state.SkipWithError ("the hall was not loaded");
        return nullptr;
    }
    state.SetLabel (engineName (engine));
    return p;
}

// range(0): engine, range(1): hall in tenths of a second, range(2): host block, range(3): the block the
// host announces (0: the host block itself; some hosts announce far more than they send).
void processor (benchmark::State& state)
{
    const int engine = (int) state.range (0);
    const double hallSeconds = state.range (1) / 10.0;
    const int hostBlock = (int) state.range (2);
    const int announced = state.range (3) > 0 ? (int) state.range (3) : hostBlock;
    auto p = readyProcessor (state, engine, hallSeconds, hostBlock, announced);
    if (p == nullptr)
        return;

    juce::AudioBuffer<float> buffer (2, hostBlock);
    juce::MidiBuffer none, notes;
    for (int n = 0; n < quelto::ModalSynth::numVoices; ++n)
        notes.addEvent (juce::MidiMessage::noteOn (1, 36 + n, 0.8f), 0);
    p->processBlock (buffer, notes);
    for (int i = 0; i < 100; ++i)
        p->processBlock (buffer, none);

    const auto lateBefore = latePeriods (*p->roomConvolution);
    timeBlocks (state, hostBlock, [&] {
        p->processBlock (buffer, none);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    });
    state.counters["voices"] = p->activeVoices.load();
    state.counters["late"] = (double) (latePeriods (*p->roomConvolution) - lateBefore);
}

// range(0): engine, range(1): hall in tenths of a second, range(2): host block, range(3): paced like a host.
void heavy (benchmark::State& state)
{
    const int engine = (int) state.range (0);
    const double hallSeconds = state.range (1) / 10.0;
    const int hostBlock = (int) state.range (2);
    const bool paced = state.range (3) != 0;
    auto p = readyProcessor (state, engine, hallSeconds, hostBlock, hostBlock);
    if (p == nullptr)
        return;
    setPlain (*p, idxExc, 3.0f); // bow: every mode driven on every sample
    setPlain (*p, idxHf, 0.0f);
    for (int index : { idxMicClose, idxMic2m, idxMicAud, idxMicAmb })
        setPlain (*p, index, 1.0f);

    // 72 harmonics; on notes 30..61 all of them stay below 0.44 of the rate, so none is left out.
    quelto::ModeTemplate t;
    t.count = quelto::MAX_MODES;
    for (int i = 0; i < quelto::MAX_MODES; ++i)
    {
        t.ratio[i] = i + 1;
        t.amp[i] = 1.0 / std::sqrt (double (quelto::MAX_MODES));
    }
    p->synth.adoptTemplate (t);

    juce::AudioBuffer<float> buffer (2, hostBlock);
    juce::MidiBuffer none, notes;
    for (int n = 0; n < quelto::ModalSynth::numVoices; ++n)
        notes.addEvent (juce::MidiMessage::noteOn (1, 30 + n, 0.8f), 0);
    p->processBlock (buffer, notes);
    // The new microphone levels make a new mix; it is in use before the timing starts.
    for (int i = 0; i < (int) (0.5 * rate) / hostBlock; ++i)
        p->processBlock (buffer, none);
    juce::Thread::sleep (300);
    for (int i = 0; i < (int) (0.5 * rate) / hostBlock; ++i)
        p->processBlock (buffer, none);

    const auto lateBefore = latePeriods (*p->roomConvolution);
    const auto one = [&] {
        p->processBlock (buffer, none);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    };
    if (paced)
        timeBlocksPaced (state, hostBlock, one);
    else
        timeBlocks (state, hostBlock, one);
    state.counters["voices"] = p->activeVoices.load();
    state.counters["modes"] = p->activeModes.load();
    state.counters["late"] = (double) (latePeriods (*p->roomConvolution) - lateBefore);
}

// range(0): hall in tenths of a second.
void roomSynthesis (benchmark::State& state)
{
    const double hallSeconds = state.range (0) / 10.0;
    std::vector<float> left[quelto::numMics], right[quelto::numMics];
    for (auto _ : state)
        quelto::synthesizeRoomIRs (rate, hallSeconds, 0.5, left, right);
    state.SetLabel ("three responses");
}
} // namespace

BENCHMARK (convolution)
    ->ArgNames ({ "head", "hall", "block" })
    ->ArgsProduct ({ { 0, 1024, 2048, 4096, 8192, 16384, 32768 }, { 25, 120 }, { 64, 256, 512 } })
    ->MinTime (1.0)
    ->Unit (benchmark::kMicrosecond);

BENCHMARK (processor)
    ->ArgNames ({ "engine", "hall", "block", "announced" })
    ->ArgsProduct ({ { 0, 1 }, { 25, 120 }, { 64, 256, 512 }, { 0, 8192 } })
    ->MinTime (1.0)
    ->Unit (benchmark::kMicrosecond);

BENCHMARK (heavy)
    ->ArgNames ({ "engine", "hall", "block", "paced" })
    ->ArgsProduct ({ { 0, 1 }, { 25, 120 }, { 32, 64, 128, 256, 512 }, { 0 } })
    ->MinTime (1.0)
    ->Unit (benchmark::kMicrosecond);

BENCHMARK (roomSynthesis)->Arg (25)->Arg (120)->Unit (benchmark::kMillisecond)->Iterations (3);

// JUCE must be up around the runs and shut down before the statics go: a main of its own.
int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    // The host-paced runs: 12 s of audio each, as many blocks as that takes.
    for (int engine : { 0, 1 })
        for (int hall : { 25, 120 })
            for (int block : { 32, 64, 128, 256, 512 })
                benchmark::RegisterBenchmark ("heavy", heavy)
                    ->ArgNames ({ "engine", "hall", "block", "paced" })
                    ->Args ({ engine, hall, block, 1 })
                    ->Iterations ((benchmark::IterationCount) (12.0 * rate) / block)
                    ->UseManualTime()
                    ->Unit (benchmark::kMicrosecond);
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
