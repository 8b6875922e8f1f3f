#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

// The page's own background, which the browser and the editor show where the page has not drawn.
constexpr juce::uint32 pageBackgroundColour = 0xff121315;

// The one folder that keeps the browser's own data for every copy of the program on this
// computer, plug-in and application alike.
juce::File browserDataFolder();

// The start of the editor's browser options: what differs between the platforms' back ends.
juce::WebBrowserComponent::Options platformBrowserOptions();
