#pragma once

#include "editor/BrowserPlatform.h"
#include "editor/PageBridge.h"
#include "editor/ResizeCorner.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <optional>

class QueltoProcessor;

// The processor's window: a browser showing the embedded page, which talks to the processor
// through the page bridge and is kept up to date by a 33 ms timer.
class QueltoEditor : public juce::AudioProcessorEditor,
                     public juce::Timer,
                     private juce::FocusChangeListener
{
public:
    explicit QueltoEditor (QueltoProcessor& p);
    ~QueltoEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    // Serves the page files by the last segment of the requested path.
    static std::optional<juce::WebBrowserComponent::Resource> provideResource (const juce::String& path);

    void handlePageEvent (const juce::var& message);
    void sendUserList() { bridge.sendUserList(); }
    void sendState() { bridge.sendState(); }

    // --- members, in this order; the bridge, destroyed first, emits through the browser ---
    QueltoProcessor& processorRef;
    juce::WebBrowserComponent browser;
    PageBridge bridge;
    // Where the browser is a native view that hides the editor's own corner (null elsewhere).
    std::unique_ptr<ResizeCorner> nativeCorner;
   #if JUCE_LINUX || JUCE_BSD
    NativeViewPlacement nativeViewPlacement { browser };
   #endif

private:
    void globalFocusChanged (juce::Component* focusedComponent) override;
    void takeKeysBack();
    void giveKeysToPage();

    // Looks again while a menu or dialog holds the keys, until it has gone.
    juce::TimedCallback keysBackLater { [this] { takeKeysBack(); } };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QueltoEditor)
};
