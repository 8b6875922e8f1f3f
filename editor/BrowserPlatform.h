#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

// The one folder that keeps the browser's own data for every copy of the program on this
// computer, plug-in and application alike.
juce::File browserDataFolder();

// The start of the editor's browser options: what differs between the platforms' back ends.
juce::WebBrowserComponent::Options platformBrowserOptions();
