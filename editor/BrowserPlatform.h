#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

// The page's own background, which the browser and the editor show where the page has not drawn.
constexpr juce::uint32 pageBackgroundColour = 0xff121315;

// The one folder that keeps the browser's own data for every copy of the program, plug-in and
// application alike. Outside Windows it lies in the user's own runtime folder (or cache folder when
// there is no private runtime folder) and is this user's alone; an invalid File when it cannot be
// had safely.
juce::File browserDataFolder();

#if ! JUCE_WINDOWS
// The folder `name` inside `base`, made with mode 0700 when missing. A folder of another owner, a
// link or anything but a folder under that name is refused (an invalid File) and left untouched.
juce::File privateFolder (const juce::File& base, const juce::String& name);
#endif

// The start of the editor's browser options: what differs between the platforms' back ends.
juce::WebBrowserComponent::Options platformBrowserOptions();

#if JUCE_LINUX || JUCE_BSD
// Keeps WebKit's native view over the browser when the browser moves inside its window: JUCE's
// XEmbed view follows changes of its own bounds only, so a browser placed after its window was made
// (the content of a window below its title bar) would show its page that much off its place.
class NativeViewPlacement : private juce::ComponentMovementWatcher
{
public:
    explicit NativeViewPlacement (juce::Component& browser);

private:
    using juce::ComponentMovementWatcher::componentMovedOrResized;
    using juce::ComponentMovementWatcher::componentVisibilityChanged;
    void componentMovedOrResized (bool wasMoved, bool wasResized) override;
    void componentPeerChanged() override {}
    void componentVisibilityChanged() override {}

    juce::Component& browser;
};

// Hands the keys to WebKit's view inside a browser that has JUCE's keyboard focus. JUCE tells the view
// it has the focus, but WebKit takes keys into the page only when the focus comes to its first part,
// as by the Tab key: otherwise a page that has not been clicked yet has no part to give them to.
void giveKeysToNativeView (juce::Component& browser);
#endif
