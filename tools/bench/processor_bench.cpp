// Cost of the whole processor and of its hall.
// - processor/<hall s>/<host block>: QueltoProcessor::processBlock with 32 sounding voices, a body,
//   the hall and the output stage; the real-time factor is processing time over audio time.
// - convolution/<partitioning>/<hall s>/<host block>: the hall's convolution alone, with the mix of
//   the three microphones, for JUCE's uniform zero-latency partitioning and for two-stage non-uniform
//   partitionings with several head sizes (all of them zero latency). p999Rtf and maxBlockRtf show the
//   slow blocks: each stage does its whole multiply-accumulate in the call that completes its block.
// - roomSynthesis/<hall s>: the worker's rebuild of the three responses.
#include "processor/QueltoProcessor.h"
#include "processor/dsp/RoomFeed.h"
#include "processor/dsp/RoomSynth.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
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

// Times one call per iteration; reports the mean, the 99.9th percentile and the worst block as
// real-time factors (the share of the block's own duration that processing it took).
template <typename Fn>
void timeBlocks (benchmark::State& state, int hostBlock, Fn&& processOne)
{
    using clock = std::chrono::steady_clock;
    std::vector<double> times;
    times.reserve (1 << 20);
    for (auto _ : state)
    {
        const auto t0 = clock::now();
        processOne();
        times.push_back (std::chrono::duration<double> (clock::now() - t0).count());
    }
    if (times.empty())
        return;
    const double audio = hostBlock / rate;
    double total = 0.0;
    for (double t : times)
        total += t;
    std::sort (times.begin(), times.end());
    state.counters["rtf"] = total / (double) times.size() / audio;
    state.counters["p999Rtf"] = times[std::min (times.size() - 1, times.size() * 999 / 1000)] / audio;
    state.counters["maxBlockRtf"] = times.back() / audio;
    state.SetItemsProcessed ((int64_t) times.size() * hostBlock);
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

// range(0): hall in tenths of a second, range(1): host block, range(2): the block the host announces
// (0: the host block itself; some hosts announce far more than they send).
void processor (benchmark::State& state)
{
    const double hallSeconds = state.range (0) / 10.0;
    const int hostBlock = (int) state.range (1);
    const int announced = state.range (2) > 0 ? (int) state.range (2) : hostBlock;

    auto p = std::make_unique<QueltoProcessor>();
    const auto set = [&] (int index, float plain) {
        auto* param = p->valueTreeState.getParameter (paramDescs()[(size_t) index].id);
        param->setValueNotifyingHost (param->convertTo0to1 (plain));
    };
    set (idxRoom, (float) hallSeconds);
    set (idxDecay, 120.0f);
    set (idxBody, 3.0f); // guitar: the largest bank but one (19 bands)
    p->prepareToPlay (rate, announced);

    juce::AudioBuffer<float> buffer (2, hostBlock);
    juce::MidiBuffer none;
    const int wanted = quelto::roomIRLength (quelto::micConfigs[2], rate, (double) (float) hallSeconds);
    for (int i = 0; i < 4000 && ! (p->synth.templatePresent && p->roomConvolution->responseLength() == wanted); ++i)
    {
        p->processBlock (buffer, none);
        juce::Thread::sleep (2);
    }
    if (p->roomConvolution->responseLength() != wanted)
        state.SkipWithError ("the hall was not loaded");

    juce::MidiBuffer notes;
    for (int n = 0; n < quelto::ModalSynth::numVoices; ++n)
        notes.addEvent (juce::MidiMessage::noteOn (1, 36 + n, 0.8f), 0);
    p->processBlock (buffer, notes);
    for (int i = 0; i < 100; ++i)
        p->processBlock (buffer, none);

    timeBlocks (state, hostBlock, [&] {
        p->processBlock (buffer, none);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    });
    state.counters["voices"] = p->activeVoices.load();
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
    ->ArgNames ({ "hall", "block", "announced" })
    ->ArgsProduct ({ { 25, 120 }, { 64, 256, 512 }, { 0, 8192 } })
    ->MinTime (1.0)
    ->Unit (benchmark::kMicrosecond);

BENCHMARK (roomSynthesis)->Arg (25)->Arg (120)->Unit (benchmark::kMillisecond)->Iterations (3);

// JUCE must be up around the runs and shut down before the statics go: a main of its own.
int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
