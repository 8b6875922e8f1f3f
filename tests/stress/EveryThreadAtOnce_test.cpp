// Every thread that enters the processor in a host, all at once for half a minute: the audio
// thread (with the host's new sessions between its blocks), host automation, host programs, saved
// states, the editor on the message thread, a second reader of the display data, and the
// processor's own worker. Under the thread sanitizer any race ends the run.

#include "StressUtil.h"

#include "CountingHarness.h"
#include "ProcessorTestUtil.h"
#include "editor/PageBridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;
constexpr auto runTime = std::chrono::seconds (30);
// A machine loaded by other builds may keep the low-priority worker from handing over a hall in that
// time: the run goes on until it has, for at most this long.
constexpr auto graceTime = std::chrono::seconds (30);
constexpr auto sessionTime = std::chrono::milliseconds (2500);

struct Tally
{
    std::atomic<long> blocks { 0 }, samples { 0 }, sessions { 0 }, automations { 0 }, programs { 0 }, states { 0 },
        pageMessages { 0 }, ticks { 0 }, displayTicks { 0 }, templates { 0 }, hallLoads { 0 }, hallsInUse { 0 },
        badMessages { 0 };

    bool workerPathsRan() const { return templates > 0 && hallLoads > 0; }
};

// The build's hall, counting the responses the worker hands it.
class CountedHall final : public quelto::HallReverb
{
public:
    void prepare (double sampleRate, int maximumBlock) override { hall->prepare (sampleRate, maximumBlock); }
    void release() override { hall->release(); }
    bool load (const float* left, const float* right, int length, double sampleRate) override
    {
        const bool taken = hall->load (left, right, length, sampleRate);
        loads += taken ? 1 : 0;
        return taken;
    }
    void service() override { hall->service(); }
    void setOffline (bool offline) noexcept override { hall->setOffline (offline); }
    void reset() noexcept override { hall->reset(); }
    void process (float* left, float* right, int numSamples) noexcept override { hall->process (left, right, numSamples); }
    int responseLength() const noexcept override { return hall->responseLength(); }
    bool responseWaiting() noexcept override { return hall->responseWaiting(); }

    std::atomic<long> loads { 0 };

private:
    std::unique_ptr<quelto::HallReverb> hall = QueltoProcessor::makeHall();
};

// What the editor does on the message thread: the page's messages as they come, and its tick
// every 33 ms; at the end of the run it ends the message loop.
class Editor final : public juce::Timer
{
public:
    Editor (QueltoProcessor& p, Tally& t, Clock::time_point endAt)
        : processor (p), tally (t), end (endAt),
          bridge (p, [this] (const juce::var& m) { seen (m); })
    {
        startTimer (2);
    }

    void timerCallback() override
    {
        const auto now = Clock::now();
        if (now >= end + graceTime || (now >= end && tally.workerPathsRan()))
        {
            stopTimer();
            juce::MessageManager::getInstance()->stopDispatchLoop();
            return;
        }
        for (int k = 1 + stress::below (rng, 3); k > 0; --k)
        {
            bridge.handlePageEvent (stress::randomPageMessage (rng, processor.userPresets.size(), (int) processor.factoryMaterials.size()));
            ++tally.pageMessages;
        }
        if (now - lastTick >= std::chrono::milliseconds (33))
        {
            lastTick = now;
            bridge.tick();
            ++tally.ticks;
        }
    }

private:
    void seen (const juce::var& m)
    {
        if (! stress::allFinite (m))
            ++tally.badMessages;
    }

    QueltoProcessor& processor;
    Tally& tally;
    Clock::time_point end;
    Clock::time_point lastTick {};
    stress::Random rng { 5 };
    PageBridge bridge;
};
} // namespace

TEST (Stress, EveryThreadAtOnce)
{
    // The message loop, once ended, cannot run again in this process.
    ASSERT_FALSE (juce::MessageManager::getInstance()->hasStopMessageBeenSent());

    auto* hall = new CountedHall();
    auto processor = std::make_unique<QueltoProcessor> (std::unique_ptr<quelto::HallReverb> (hall));
    auto& p = *processor;
    const auto start = Clock::now();
    const auto firstGeneration = p.synth.templateGeneration;
    Tally tally;
    std::atomic<bool> stop { false };

    std::string badAudio, badState;
    stress::Calls calls;
    std::thread audio ([&]
    {
        stress::Random rng (1);
        juce::AudioBuffer<float> buffer (2, stress::longestBlock (8192));
        juce::MidiBuffer midi;
        midi.ensureSize (4096);
        auto sessionStart = Clock::now() - sessionTime;
        int announced = 0, lastInUse = 1;

        while (! stop)
        {
            // A new session as a host starts one: between two blocks, never during one.
            if (Clock::now() - sessionStart >= sessionTime)
            {
                const auto session = stress::randomSession (rng);
                announced = session.announced;
                p.releaseResources();
                p.setRateAndBufferSizeDetails (session.rate, announced);
                p.prepareToPlay (session.rate, announced);
                sessionStart = Clock::now();
                ++tally.sessions;
            }

            // Automation that comes with the block, which the VST3 wrapper applies on the audio thread.
            if (stress::chance (rng, 0.3))
                ptest::param (p, stress::below (rng, numParams)).setValueNotifyingHost (stress::hostValue (rng));

            const int length = stress::randomBlockLength (rng, announced);
            buffer.setSize (2, length, false, false, true);
            midi.clear();
            stress::addRandomMidi (midi, rng, length, stress::below (rng, 6));
            stress::processBlock (p, buffer, midi, calls);

            if (badAudio.empty())
                badAudio = stress::badOutput (buffer);
            if (badState.empty())
                badState = stress::badCarriedValue (p);

            const int inUse = p.roomConvolution->responseLength();
            tally.hallsInUse += inUse != lastInUse && inUse > 1 ? 1 : 0;
            lastInUse = inUse;
            tally.hallLoads = hall->loads.load();
            tally.templates = (long) (p.synth.templateGeneration - firstGeneration);
            ++tally.blocks;
            tally.samples += length;
        }
    });

    std::thread host ([&]
    {
        stress::Random rng (2);
        for (int n = 0; ! stop; ++n)
        {
            // Every parameter in turn, then at random.
            const int index = n < numParams ? n : stress::below (rng, numParams);
            stress::automate (p, index, rng);
            if (stress::chance (rng, 0.1))
                ptest::param (p, index).getCurrentValueAsText();
            ++tally.automations;
            std::this_thread::sleep_for (std::chrono::microseconds (stress::below (rng, 1500)));
        }
    });

    std::thread programs ([&]
    {
        stress::Random rng (3);
        while (! stop)
        {
            const int count = p.getNumPrograms();
            p.setCurrentProgram (stress::below (rng, count + 4) - 2);
            p.getProgramName (stress::below (rng, count + 4) - 2);
            p.getCurrentProgram();
            ++tally.programs;
            std::this_thread::sleep_for (std::chrono::milliseconds (1 + stress::below (rng, 20)));
        }
    });

    std::thread states ([&]
    {
        stress::Random rng (4);
        std::deque<juce::MemoryBlock> saved;
        while (! stop)
        {
            saved.emplace_back();
            p.getStateInformation (saved.back());
            if (saved.size() > 8)
                saved.pop_front();
            const auto& old = saved[(size_t) stress::below (rng, (int) saved.size())];
            // Now and then a block cut short, as a damaged session file gives it.
            const int size = stress::chance (rng, 0.1) ? stress::below (rng, (int) old.getSize()) : (int) old.getSize();
            p.setStateInformation (old.getData(), size);
            ++tally.states;
            std::this_thread::sleep_for (std::chrono::milliseconds (1 + stress::below (rng, 10)));
        }
    });

    // The display data and the output ring read as the editor's tick reads them, from a thread of
    // its own (a bridge that sends nothing but its ticks).
    std::thread display ([&]
    {
        PageBridge reader (p, [&] (const juce::var& m) { if (! stress::allFinite (m)) ++tally.badMessages; });
        reader.pageReady = true;
        while (! stop)
        {
            reader.tick();
            ++tally.displayTicks;
            std::this_thread::sleep_for (std::chrono::milliseconds (33));
        }
    });

    {
        Editor editor (p, tally, start + runTime);
        juce::MessageManager::getInstance()->runDispatchLoop();
    }

    stop = true;
    for (auto* t : { &audio, &host, &programs, &states, &display })
        t->join();
    processor.reset();

    std::printf ("stress: %.1f s, %ld blocks, %ld samples, %ld sessions, %ld automation gestures, %ld program calls, "
                 "%ld state round trips, %ld page messages, %ld + %ld ticks, %ld templates, %ld halls handed over "
                 "(%ld new lengths seen in use)\n",
                 std::chrono::duration<double> (Clock::now() - start).count(), tally.blocks.load(), tally.samples.load(),
                 tally.sessions.load(), tally.automations.load(), tally.programs.load(), tally.states.load(),
                 tally.pageMessages.load(), tally.ticks.load(), tally.displayTicks.load(), tally.templates.load(),
                 tally.hallLoads.load(), tally.hallsInUse.load());

    EXPECT_EQ (badAudio, "");
    EXPECT_EQ (badState, "");
    EXPECT_EQ (tally.badMessages.load(), 0);
    if (QUELTO_COUNT_CALLS)
    {
        EXPECT_TRUE (calls.none()) << calls;
    }

    // Every path ran.
    EXPECT_TRUE (tally.workerPathsRan()) << tally.templates.load() << " templates, " << tally.hallLoads.load() << " halls";
    EXPECT_GT (tally.sessions.load(), 1);
    EXPECT_GE (tally.automations.load(), numParams);
    for (auto* count : { &tally.programs, &tally.states, &tally.pageMessages, &tally.ticks, &tally.displayTicks })
        EXPECT_GT (count->load(), 0);
}
