#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <cstdlib>

// The processor's parameter state runs a JUCE timer, so JUCE is initialised around all tests. The
// user presets that the tests save go to a home folder of their own, never the real user's.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;

    // A random name: test processes running side by side would pick the same first free numbered one.
    const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("quelto-editor-home-" + juce::Uuid().toString());
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_CONFIG_HOME", home.getChildFile (".config").getFullPathName().toRawUTF8(), 1);

    const int result = RUN_ALL_TESTS();
    home.deleteRecursively();
    return result;
}
