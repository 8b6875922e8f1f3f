#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The editor's resize corner, in a native window of its own that lies over the browser's. Where the
// browser is a native view (WebKit's over XEmbed), it covers every component that the editor draws in
// its own window, JUCE's corner among them, and a host whose window has no border of its own would
// leave the editor without any way to be resized.
class ResizeCorner : private juce::ComponentMovementWatcher,
                     private juce::AsyncUpdater
{
public:
    static constexpr int size = 18;

    // `afterDrag` runs when a drag on the corner ends, the corner then in its new place.
    ResizeCorner (juce::Component& editor, juce::ComponentBoundsConstrainer* constrainer, std::function<void()> afterDrag);
    ~ResizeCorner() override;

private:
    class Grip;

    using juce::ComponentMovementWatcher::componentMovedOrResized;
    using juce::ComponentMovementWatcher::componentVisibilityChanged;
    void componentMovedOrResized (bool wasMoved, bool wasResized) override;
    void componentPeerChanged() override;
    void componentVisibilityChanged() override;
    void handleAsyncUpdate() override;
    void place();

    juce::Component& editor;
    std::unique_ptr<Grip> gripWindow;
};
