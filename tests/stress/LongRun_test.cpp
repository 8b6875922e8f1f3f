// Minutes of random play from a fixed seed: sessions at every rate and block size, random MIDI,
// automation of every parameter, host programs, old states restored, the editor's page opened and
// closed. The worker's passes run between the blocks, every 10 ms of audio, so that one seed
// always gives the same run.

#include "StressUtil.h"

#include "CountingHarness.h"
#include "editor/PageBridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>

namespace
{
// Seconds of audio: minutes in the release build, a few seconds where every sample costs far more;
// there the rarer events come more often, so that each still happens a few times.
constexpr double audioSeconds = QUELTO_SLOW_BUILD ? 2.5 : 180.0;
constexpr int numSessions = QUELTO_SLOW_BUILD ? 5 : 40;
constexpr double rarer = QUELTO_SLOW_BUILD ? 10.0 : 1.0;

struct Tally
{
    long blocks = 0, sessions = 0, automations = 0, programs = 0, restores = 0, roundTrips = 0, pageOpens = 0,
         pageMessages = 0, ticks = 0, workerPasses = 0, emptyBlocks = 0, longBlocks = 0;
};

std::string xmlOf (const juce::MemoryBlock& state)
{
    const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
    return xml != nullptr ? xml->toString().toStdString() : "(no state)";
}

// Events per block: rate is per second of audio.
int eventsIn (stress::Random& rng, double rate, double seconds)
{
    const double expected = rate * seconds;
    const int whole = (int) expected;
    return std::min (64, whole + (stress::chance (rng, expected - whole) ? 1 : 0));
}
} // namespace

TEST (LongRun, MinutesOfRandomPlay)
{
    stress::Random rng (20240611);
    auto p = std::make_unique<QueltoProcessor>();
    p->stopThread (4000);

    std::vector<int> order ((size_t) numParams);
    std::iota (order.begin(), order.end(), 0);
    std::shuffle (order.begin(), order.end(), rng);
    bool automated[numParams] {};

    std::vector<juce::MemoryBlock> saved;
    std::unique_ptr<PageBridge> bridge;
    bool badMessage = false;
    Tally tally;
    double audioDone = 0.0;
    float peak = 0.0f;
    stress::Calls calls;

    juce::AudioBuffer<float> buffer (2, stress::longestBlock (8192));
    juce::MidiBuffer midi;
    midi.ensureSize (8192);
    const auto wallStart = std::chrono::steady_clock::now();

    while (audioDone < audioSeconds)
    {
        const auto session = stress::randomSession (rng);
        p->releaseResources();
        p->setRateAndBufferSizeDetails (session.rate, session.announced);
        p->prepareToPlay (session.rate, session.announced);
        p->workerPass(); // the wake-up that prepareToPlay gives the worker
        ++tally.sessions;

        // A second of audio costs about in proportion to the rate, and far more in tiny blocks (the
        // hall's convolution runs two transforms for every call): such sessions are shorter.
        const double cost = session.rate / 48000.0 * (1.0 + 64.0 / session.announced);
        const double sessionSeconds = stress::uniform (rng, 0.2, 1.8) * audioSeconds / numSessions / std::max (1.0, cost / 2.0);
        double sessionDone = 0.0, sinceWorker = 0.0, sinceTick = 0.0;
        while (sessionDone < sessionSeconds)
        {
            const int length = stress::randomBlockLength (rng, session.announced);
            const double seconds = length / session.rate;

            // Between blocks, what the host and the editor do meanwhile, at so many per second of audio.
            for (int n = eventsIn (rng, 40.0, seconds); n > 0; --n)
            {
                const int index = tally.automations < numParams ? order[(size_t) tally.automations] : stress::below (rng, numParams);
                stress::automate (*p, index, rng);
                automated[index] = true;
                ++tally.automations;
            }
            for (int n = eventsIn (rng, 0.5 * rarer, seconds); n > 0; --n)
            {
                p->setCurrentProgram (stress::below (rng, p->getNumPrograms() + 2) - 1);
                ++tally.programs;
            }
            for (int n = eventsIn (rng, 0.4 * rarer, seconds); n > 0 && ! saved.empty(); --n)
            {
                const auto& old = saved[(size_t) stress::below (rng, (int) saved.size())];
                p->setStateInformation (old.getData(), (int) old.getSize());
                ++tally.restores;
            }
            for (int n = eventsIn (rng, 1.0 * rarer, seconds); n > 0; --n)
            {
                juce::MemoryBlock first, again;
                p->getStateInformation (first);
                p->setStateInformation (first.getData(), (int) first.getSize());
                p->getStateInformation (again);
                ASSERT_TRUE (first == again) << "after " << audioDone + sessionDone << " s:\n" << xmlOf (first) << "\n" << xmlOf (again);
                saved.push_back (first);
                ++tally.roundTrips;
            }
            for (int n = eventsIn (rng, 0.3 * rarer, seconds); n > 0; --n)
            {
                if (bridge != nullptr)
                {
                    bridge.reset();
                    continue;
                }
                bridge = std::make_unique<PageBridge> (*p, [&] (const juce::var& m) { badMessage = badMessage || ! stress::allFinite (m); });
                bridge->handlePageEvent (juce::JSON::parse (R"({"t":"ready"})"));
                ++tally.pageOpens;
            }
            for (int n = bridge != nullptr ? eventsIn (rng, 8.0 * rarer, seconds) : 0; n > 0; --n)
            {
                bridge->handlePageEvent (stress::randomPageMessage (rng, p->userPresets.size(), (int) p->factoryMaterials.size()));
                ++tally.pageMessages;
            }

            buffer.setSize (2, length, false, false, true);
            midi.clear();
            stress::addRandomMidi (midi, rng, length, eventsIn (rng, 25.0, seconds));
            stress::processBlock (*p, buffer, midi, calls);

            const auto bad = stress::badOutput (buffer);
            ASSERT_EQ (bad, "") << "after " << audioDone + sessionDone << " s at " << session.rate << " Hz";
            const auto carried = stress::badCarriedValue (*p);
            ASSERT_EQ (carried, "") << "after " << audioDone + sessionDone << " s at " << session.rate << " Hz";
            for (int c = 0; c < 2; ++c)
                peak = std::max (peak, buffer.getMagnitude (c, 0, length));

            ++tally.blocks;
            tally.emptyBlocks += length == 0 ? 1 : 0;
            tally.longBlocks += length > session.announced ? 1 : 0;
            sessionDone += seconds;
            sinceWorker += seconds;
            sinceTick += seconds;
            if (sinceWorker >= 0.01)
            {
                sinceWorker = 0.0;
                p->workerPass();
                ++tally.workerPasses;
            }
            if (sinceTick >= 0.033 && bridge != nullptr)
            {
                sinceTick = 0.0;
                bridge->tick();
                ++tally.ticks;
            }
        }
        audioDone += sessionDone;
    }
    bridge.reset();

    const double wall = std::chrono::duration<double> (std::chrono::steady_clock::now() - wallStart).count();
    std::printf ("long run: %.1f s of audio in %.1f s, %ld sessions, %ld blocks (%ld empty, %ld longer than announced), "
                 "%ld automation gestures, %ld programs, %ld states restored, %ld round trips, page opened %ld times, "
                 "%ld page messages, %ld ticks, %ld worker passes, %llu templates, peak %.4f\n",
                 audioDone, wall, tally.sessions, tally.blocks, tally.emptyBlocks, tally.longBlocks, tally.automations,
                 tally.programs, tally.restores, tally.roundTrips, tally.pageOpens, tally.pageMessages, tally.ticks,
                 tally.workerPasses, (unsigned long long) p->synth.templateGeneration, (double) peak);

    EXPECT_LE (peak, 1.0f);
    EXPECT_FALSE (badMessage);
    if (QUELTO_COUNT_CALLS)
    {
        EXPECT_TRUE (calls.none()) << calls;
    }
    for (int i = 0; i < numParams; ++i)
        EXPECT_TRUE (automated[i]) << paramDescs()[(size_t) i].id;
    EXPECT_GT (peak, 0.0f);
    EXPECT_GT (tally.restores, 0);
    EXPECT_GT (tally.pageMessages, 0);
}
