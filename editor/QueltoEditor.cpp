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
    // WebKit's view covers the editor's own corner, and takes keys only when handed them (below).
    nativeCorner = std::make_unique<ResizeCorner> (*this, getConstrainer(), [this] { giveKeysToPage(); });
    juce::Desktop::getInstance().addFocusChangeListener (this);
   #endif
    setSize (1280, 820);

    startTimer (33);
}

QueltoEditor::~QueltoEditor()
{
    // Before any member goes: no tick may run on a half-destroyed editor.
    stopTimer();
    juce::Desktop::getInstance().removeFocusChangeListener (this);
    keysBackLater.stopTimer();
}

void QueltoEditor::handlePageEvent (const juce::var& message)
{
    bridge.handlePageEvent (message);

   #if JUCE_LINUX || JUCE_BSD
    // The standalone application's page plays from the computer keys from the start, without a click;
    // in a host the keys stay with the host until the page is clicked.
    if (message["t"].toString() == "ready" && processorRef.wrapperType == juce::AudioProcessor::wrapperType_Standalone)
        if (auto* peer = getPeer(); peer != nullptr && peer->isFocused())
            giveKeysToPage();
   #endif
}

void QueltoEditor::globalFocusChanged (juce::Component*)
{
    takeKeysBack();
}

// The page plays from the computer keyboard only while the browser has the keys. When another part
// of the editor's window takes them (the standalone's window on being focused, its Options button,
// which keeps them after its menu has closed), they go back to the page, but only once no menu or
// dialog is up: those take their keys through the window.
void QueltoEditor::takeKeysBack()
{
    keysBackLater.stopTimer();
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    if (focused == nullptr || focused == &browser || browser.isParentOf (focused) || focused->getTopLevelComponent() != getTopLevelComponent())
        return;

    if (juce::ModalComponentManager::getInstance()->getNumModalComponents() > 0)
        keysBackLater.startTimer (100);
    else
        giveKeysToPage();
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
