// Offline, as a host exports, a block waits for what the worker has not finished yet. In real time
// nothing waits (RealTime_test.cpp).

#include "ProcessorTestUtil.h"

namespace
{
juce::MidiBuffer noteAtTheStart() { return ptest::midiOf ({ { juce::MidiMessage::noteOn (1, 60, 0.8f), 0 } }); }

// Offline from the start, with a short hall, so that its responses are quick to build also in the
// sanitizer builds on a loaded machine, and all the time a worker may need.
void goOffline (QueltoProcessor& p)
{
    p.setNonRealtime (true);
    p.offlineWaitLimitMs = 60000;
    ptest::setPlain (p, idxRoom, 0.3f);
}

float peakOf (const juce::AudioBuffer<float>& buffer)
{
    return std::max (buffer.getMagnitude (0, 0, buffer.getNumSamples()), buffer.getMagnitude (1, 0, buffer.getNumSamples()));
}
} // namespace

TEST (OfflineWait, TheFirstBlockHasTheModesAndTheHall)
{
    QueltoProcessor p;
    goOffline (p);
    p.prepareToPlay (ptest::sampleRate, 512);
    const auto out = ptest::process (p, 512, noteAtTheStart());
    EXPECT_TRUE (p.synth.templatePresent);
    EXPECT_GT (peakOf (out), 1e-3f);
    EXPECT_TRUE (p.roomWasActive) << "the hall did not sound in the first block";
    EXPECT_GE (p.roomConvolution->responseLength(), 2);
    EXPECT_FALSE (p.offlineWaitGaveUp);

    // At a new rate the responses are built again before the next block.
    p.prepareToPlay (44100.0, 512);
    ptest::process (p, 512, noteAtTheStart());
    EXPECT_EQ (p.hallSettledRate.load(), 44100.0);
    EXPECT_FALSE (p.roomConvolution->responseWaiting());
    EXPECT_TRUE (p.roomWasActive);
}

TEST (OfflineWait, AProgramChangeIsInForceBeforeTheNextBlock)
{
    QueltoProcessor p;
    goOffline (p);
    p.prepareToPlay (ptest::sampleRate, 512);
    ptest::process (p, 64);
    ptest::process (p, 64, ptest::midiOf ({ { juce::MidiMessage::programChange (1, 27), 0 } }));
    ptest::process (p, 64);
    EXPECT_EQ (p.getCurrentProgram(), 27);
    EXPECT_EQ (p.engineTemplateParams->shape, p.templateSnapshot().shape);
}

TEST (OfflineWait, AWorkerThatDoesNotKeepUpIsWaitedForOnceOnly)
{
    QueltoProcessor p;
    p.stopThread (4000);
    p.prepareToPlay (ptest::sampleRate, 512);
    ptest::process (p, 512);
    EXPECT_FALSE (p.offlineWaitGaveUp) << "a real-time block waited";

    p.setNonRealtime (true);
    p.offlineWaitLimitMs = 20;
    ptest::process (p, 512);
    EXPECT_TRUE (p.offlineWaitGaveUp);
    p.prepareToPlay (ptest::sampleRate, 512);
    EXPECT_FALSE (p.offlineWaitGaveUp);
}
