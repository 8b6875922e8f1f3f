#include "editor/QueltoEditor.h"

#include "editor/BrowserPlatform.h"
#include "processor/QueltoProcessor.h"

#include <BinaryData.h>

#include <cstring>

namespace
{
struct PageFile
{
    const char* name;
    const char* mimeType;
};

constexpr PageFile pageFiles[] = {
    { "index.html", "text/html" },
    { "app.js", "text/javascript" },
    { "dsp.js", "text/javascript" },
    { "presets.js", "text/javascript" },
};

std::optional<juce::WebBrowserComponent::Resource> embeddedFile (const PageFile& file)
{
    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
    {
        if (std::strcmp (BinaryData::originalFilenames[i], file.name) != 0)
            continue;

        int size = 0;
        const auto* data = reinterpret_cast<const std::byte*> (BinaryData::getNamedResource (BinaryData::namedResourceList[i], size));
        if (data == nullptr)
            return std::nullopt;

        return juce::WebBrowserComponent::Resource { std::vector<std::byte> (data, data + size), file.mimeType };
    }

    return std::nullopt;
}

juce::WebBrowserComponent::Options browserOptions (QueltoEditor& editor, const QueltoProcessor& processor)
{
    const bool inDaw = processor.wrapperType != juce::AudioProcessor::wrapperType_Standalone;

    return platformBrowserOptions()
        .withNativeIntegrationEnabled()
        .withInitialisationData ("inDaw", inDaw)
        .withKeepPageLoadedWhenBrowserIsHidden()
        .withResourceProvider ([] (const juce::String& path) { return QueltoEditor::provideResource (path); })
        .withEventListener ("toPlugin", [&editor] (juce::var message) { editor.handlePageEvent (message); });
}
} // namespace

QueltoEditor::QueltoEditor (QueltoProcessor& p)
    : juce::AudioProcessorEditor (p),
      processorRef (p),
      browser (browserOptions (*this, p)),
      bridge (p, [this] (const juce::var& message) { browser.emitEventIfBrowserIsVisible ("fromPlugin", message); })
{
    addAndMakeVisible (browser);
    browser.goToURL (juce::WebBrowserComponent::getResourceProviderRoot());

    setResizable (true, true);
    setResizeLimits (900, 620, 2600, 1800);
   #if JUCE_LINUX || JUCE_BSD
    nativeCorner = std::make_unique<ResizeCorner> (*this, getConstrainer(), [this] { giveKeysToPage(); });
   #endif
    setSize (1280, 820);

    startTimer (33);
}

QueltoEditor::~QueltoEditor()
{
    // Before any member goes: no tick may run on a half-destroyed editor.
    stopTimer();
}

// The system's keyboard focus back to the editor's window (the corner's window takes it when
// pressed), then JUCE's to the browser, brought to the front so that its native view hears that its
// window is active.
void QueltoEditor::giveKeysToPage()
{
    if (auto* peer = getPeer())
        peer->grabFocus();
    browser.toFront (true);
   #if JUCE_LINUX || JUCE_BSD
    giveKeysToNativeView (browser);
   #endif
}

void QueltoEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (pageBackgroundColour));
}

void QueltoEditor::resized()
{
    browser.setBounds (0, 0, getWidth(), getHeight());
}

void QueltoEditor::timerCallback()
{
    bridge.tick();
}

std::optional<juce::WebBrowserComponent::Resource> QueltoEditor::provideResource (const juce::String& path)
{
    auto name = path.upToFirstOccurrenceOf ("?", false, false).fromLastOccurrenceOf ("/", false, false);
    if (name.isEmpty())
        name = "index.html";

    for (const auto& file : pageFiles)
        if (name == file.name)
            return embeddedFile (file);

    return std::nullopt;
}
