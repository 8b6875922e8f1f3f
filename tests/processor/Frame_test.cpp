/*
 * Checks what the processor tells a host about itself: its fixed answers, the bus layouts it
 * accepts and the counter that shows a parameter has changed. Each test makes a processor of its
 * own, so the counter and the worker thread of one test cannot reach the next.
 */
#include "ProcessorTestUtil.h"

#include <thread>

using ptest::setPlain;

TEST (ProcessorFrame, FixedAnswers)
{
    QueltoProcessor p;
    EXPECT_EQ (p.getName(), "Quelto");
    EXPECT_TRUE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_TRUE (p.hasEditor());
    EXPECT_FALSE (p.supportsDoublePrecisionProcessing());

    // Even with a decay of 120 s, the tail told to the host is 8 s.
    setPlain (p, idxDecay, 120.0f);
    EXPECT_EQ (p.getTailLengthSeconds(), 8.0);

    ASSERT_EQ (p.getBusCount (false), 1);
    EXPECT_EQ (p.getBusCount (true), 0);
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (p.getBus (false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ (p.getThreadName(), "Quelto worker");
    EXPECT_TRUE (p.isThreadRunning());
}

TEST (ProcessorFrame, BusLayouts)
{
    using Set = juce::AudioChannelSet;
    struct Case
    {
        const char* name;
        juce::Array<Set> inputs;
        juce::Array<Set> outputs;
        bool supported;
    };
    // The output decides: stereo out passes with no input, a mono one or a stereo one, and a
    // stereo input does not rescue a mono output.
    const Case cases[] = {
        { "stereo out", {}, { Set::stereo() }, true },
        { "mono out", {}, { Set::mono() }, false },
        { "no output bus", {}, {}, false },
        { "5.1 out", {}, { Set::create5point1() }, false },
        { "mono in, stereo out", { Set::mono() }, { Set::stereo() }, true },
        { "stereo in, stereo out", { Set::stereo() }, { Set::stereo() }, true },
        { "stereo in, mono out", { Set::stereo() }, { Set::mono() }, false },
    };

    QueltoProcessor p;
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses = c.inputs;
        layout.outputBuses = c.outputs;
        EXPECT_EQ (p.isBusesLayoutSupported (layout), c.supported) << c.name;
    }
}

TEST (ProcessorFrame, StateCounterRisesOncePerRealParameterChangeFromAnyThread)
{
    QueltoProcessor p;
    EXPECT_GE (p.stateCounter.load(), 1);

    // The first notification of a parameter always reaches the listeners; after that only real changes do.
    setPlain (p, idxDecay, 5.0f);
    const int before = p.stateCounter;
    setPlain (p, idxDecay, 7.0f);
    EXPECT_EQ (p.stateCounter, before + 1);
    setPlain (p, idxDecay, 7.0f);
    EXPECT_EQ (p.stateCounter, before + 1);

    // join() comes before the check, so the other thread's change has been counted by then: 5 to 7
    // and 7 to 9 make two.
    std::thread host ([&] { setPlain (p, idxDecay, 9.0f); });
    host.join();
    EXPECT_EQ (p.stateCounter, before + 2);
}
