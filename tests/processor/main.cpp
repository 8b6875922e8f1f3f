#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

// The processor's parameter state runs a JUCE timer, so JUCE is initialised around all tests.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
