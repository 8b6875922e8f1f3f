// The editor with its real WebKit page, run under an X server by run_under_xvfb.sh.
//   editor_e2e editor          the editor on a processor of this program, played through the page
//   editor_e2e plugin BUNDLE   the built plug-in's editor, opened twice by this program as its host
// Prints one line per check and exits with 1 when any failed.

#include "editor/BrowserPlatform.h"
#include "editor/QueltoEditor.h"
#include "processor/QueltoProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <dlfcn.h>

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <type_traits>

namespace
{
int failures = 0;

bool check (bool ok, const juce::String& what)
{
    static const auto start = juce::Time::getMillisecondCounter();
    std::cout << (ok ? "ok   - " : "FAIL - ") << what << " (" << juce::String ((juce::Time::getMillisecondCounter() - start) / 1000.0, 1) << " s)" << std::endl;
    failures += ok ? 0 : 1;
    return ok;
}

// The checks run on a thread of their own while the message loop runs as usual: JUCE's Linux
// event loop is not made for nested dispatch loops.
template <typename Fn>
auto onMessageThread (Fn&& fn)
{
    juce::WaitableEvent done;
    if constexpr (std::is_void_v<decltype (fn())>)
    {
        juce::MessageManager::callAsync ([&] { fn(); done.signal(); });
        done.wait();
    }
    else
    {
        std::optional<decltype (fn())> result;
        juce::MessageManager::callAsync ([&] { result.emplace (fn()); done.signal(); });
        done.wait();
        return std::move (*result);
    }
}

bool waitFor (const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::Thread::sleep (10);
    }
    return true;
}

// The page's answer to a script; void when it failed or did not come.
juce::var evaluate (juce::WebBrowserComponent& browser, const juce::String& script)
{
    struct Answer
    {
        juce::WaitableEvent done;
        juce::var value;
    };
    auto answer = std::make_shared<Answer>();

    onMessageThread ([&] {
        browser.evaluateJavascript (script, [answer] (juce::WebBrowserComponent::EvaluationResult r) {
            if (const auto* error = r.getError())
                std::cout << "       script error: " << error->message << std::endl;
            if (const auto* result = r.getResult())
                answer->value = *result;
            answer->done.signal();
        });
    });
    answer->done.wait (10000);
    return answer->value;
}

bool waitForPage (juce::WebBrowserComponent& browser, const juce::String& condition, int timeoutMs = 5000)
{
    return waitFor ([&] { return (bool) evaluate (browser, "!!(" + condition + ")"); }, timeoutMs);
}

// Every path below a folder with its size, so that a new or grown file shows.
juce::StringArray listing (const juce::File& folder)
{
    juce::StringArray entries;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFilesAndDirectories))
        entries.add (entry.getFile().getRelativePathFrom (folder) + (entry.isDirectory() ? "/" : " " + juce::String (entry.getFileSize())));
    entries.sort (false);
    return entries;
}

juce::StringArray childNames (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& child : folder.findChildFiles (juce::File::findFilesAndDirectories, false))
        names.add (child.getFileName());
    names.sort (false);
    return names;
}

juce::StringArray browserFolders()
{
    juce::StringArray names;
    for (const auto* part : { "cache", "data" })
        for (const auto& name : childNames (browserDataFolder().getChildFile (part)))
            names.add (juce::String (part) + "/" + name);
    return names;
}

void reportNew (const juce::StringArray& before, const juce::StringArray& after)
{
    int shown = 0;
    for (const auto& entry : after)
        if (! before.contains (entry) && ++shown <= 12)
            std::cout << "       new: " << entry << std::endl;
}

// Stands in for the host's audio callback: blocks of 512 samples at about their real rate.
class AudioThread : public juce::Thread
{
public:
    explicit AudioThread (QueltoProcessor& p) : juce::Thread ("e2e audio"), processor (p)
    {
        processor.prepareToPlay (48000.0, 512);
        startThread (juce::Thread::Priority::high);
    }

    ~AudioThread() override { stopThread (2000); }

    void run() override
    {
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        while (! threadShouldExit())
        {
            processor.processBlock (buffer, midi);
            wait (10);
        }
    }

    QueltoProcessor& processor;
};

class EditorWindow : public juce::DocumentWindow
{
public:
    explicit EditorWindow (juce::AudioProcessorEditor& editor)
        : juce::DocumentWindow ("Quelto", juce::Colours::black, 0)
    {
        setUsingNativeTitleBar (false);
        setContentNonOwned (&editor, true);
        setTopLeftPosition (20, 20);
        setVisible (true);
    }
};

// An editor in a window of its own, made and closed on the message thread as a host does.
struct OpenEditor
{
    explicit OpenEditor (juce::AudioProcessor& p) : processor (p)
    {
        onMessageThread ([&] {
            editor.reset (p.createEditorIfNeeded());
            window = std::make_unique<EditorWindow> (*editor);
        });
    }

    ~OpenEditor()
    {
        onMessageThread ([&] {
            window.reset();
            processor.editorBeingDeleted (editor.get());
            editor.reset();
        });
    }

    QueltoEditor& quelto() const { return dynamic_cast<QueltoEditor&> (*editor); }

    bool waitForReady() const
    {
        return waitFor ([&] { return onMessageThread ([&] { return quelto().bridge.pageReady; }); }, 30000);
    }

    juce::AudioProcessor& processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    std::unique_ptr<EditorWindow> window;
};

bool isHeld (const QueltoProcessor& p, int note) { return ((p.heldNotes[note / 32].load() >> (note % 32)) & 1u) != 0; }

// Presses, in the page, the key of a note on the keyboard canvas (low on a white key), or lets it go.
juce::String pointerOnKey (const char* type, int note)
{
    return juce::String (R"((() => {
        const c = document.getElementById("keys"), r = c.getBoundingClientRect();
        let whites = 0;
        for (let n = 21; n < NOTE; ++n) if (![1, 3, 6, 8, 10].includes(n % 12)) ++whites;
        const x = r.left + (whites + 0.5) * r.width / 52, y = r.top + 0.85 * r.height;
        c.dispatchEvent(new PointerEvent("TYPE", { clientX: x, clientY: y, pointerId: 1, isPrimary: true, bubbles: true }));
        return true;
    })())")
        .replace ("NOTE", juce::String (note))
        .replace ("TYPE", type);
}

juce::var parameters (const QueltoProcessor& p)
{
    return onMessageThread ([&] { return p.paramsObject(); });
}

// Both sides agree on every parameter: the page's values and the processor's.
bool pageShowsProcessor (juce::WebBrowserComponent& browser, const QueltoProcessor& p)
{
    const auto page = juce::JSON::parse (evaluate (browser, "JSON.stringify(window.QUELTO.params)").toString());
    const auto params = parameters (p);
    const auto* mine = params.getDynamicObject();
    if (mine == nullptr || page.getDynamicObject() == nullptr)
        return false;

    for (const auto& property : mine->getProperties())
    {
        const auto& theirs = page[property.name];
        const bool same = property.value.isString() ? theirs.toString() == property.value.toString()
                                                    : std::abs ((double) theirs - (double) property.value) < 1e-9;
        if (! same)
            return false;
    }
    return true;
}

juce::String inDaw (juce::WebBrowserComponent& browser)
{
    return evaluate (browser, "JSON.stringify(window.__JUCE__.initialisationData.inDaw)").toString();
}

void runEditor()
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    auto processor = onMessageThread ([] { return std::make_unique<QueltoProcessor>(); });
    auto audio = std::make_unique<AudioThread> (*processor);
    const auto homeBefore = listing (home);

    const int mat = 2;
    if (! check ((int) processor->factoryMaterials.size() > mat && processor->factoryMaterials[(size_t) mat].presets.size() > 1,
                 "the factory bank is there"))
        return;
    const int pre = juce::jmin (3, processor->factoryMaterials[(size_t) mat].presets.size() - 1);

    {
        OpenEditor open (*processor);
        auto& editor = open.quelto();
        auto& browser = editor.browser;

        onMessageThread ([&] {
            check (editor.getWidth() == 1280 && editor.getHeight() == 820, "the editor opens at 1280 x 820");
            const auto* limits = editor.getConstrainer();
            check (editor.isResizable() && limits != nullptr && limits->getMinimumWidth() == 900 && limits->getMinimumHeight() == 620
                       && limits->getMaximumWidth() == 2600 && limits->getMaximumHeight() == 1800,
                   "it resizes between 900 x 620 and 2600 x 1800");
        });

        if (! check (open.waitForReady(), "the page loads from the resource provider and sends \"ready\""))
            return;

        check (waitForPage (browser, "document.querySelectorAll('#preList .pre').length > 0 && document.querySelectorAll('#matList .mt').length >= 12"),
               "the page draws its material and preset lists");
        check (inDaw (browser) == "[true]", "\"inDaw\" is true inside a host");
        check (waitFor ([&] { return pageShowsProcessor (browser, *processor); }, 5000), "after \"ready\" the page shows the processor's parameters");

        const auto before = juce::JSON::toString (parameters (*processor));
        evaluate (browser, "document.querySelectorAll('#matList .mt')[" + juce::String (mat) + "].click(), true");
        check (waitFor ([&] { return processor->currentMaterial == mat && processor->currentPreset == 0; }, 5000),
               "a click on a material tile selects its first preset in the processor");
        evaluate (browser, "document.querySelectorAll('#preList .pre')[" + juce::String (pre) + "].click(), true");
        check (waitFor ([&] { return processor->currentMaterial == mat && processor->currentPreset == pre; }, 5000),
               "a click on a preset row selects that preset in the processor");
        const auto now = parameters (*processor);
        check (juce::JSON::toString (now) != before, "the preset changed the processor's parameters");
        const auto& stored = processor->factoryMaterials[(size_t) mat].presets[pre]["p"];
        check (now["shape"] == stored["shape"] && now["exc"] == stored["exc"], "the processor has the preset's shape and exciter");
        check (waitFor ([&] { return pageShowsProcessor (browser, *processor); }, 5000), "the \"state\" reply puts the page in step with the processor");

        check (waitForPage (browser, "document.getElementById('stVoices').textContent === '0'"), "ticks show no voice before a note");
        evaluate (browser, pointerOnKey ("pointerdown", 60));
        check (waitFor ([&] { return isHeld (*processor, 60) && processor->activeVoices > 0; }, 5000),
               "a note played on the page's keyboard reaches the voices");
        check (waitForPage (browser, "document.getElementById('stVoices').textContent !== '0' && document.getElementById('midiDot').classList.contains('on')"),
               "the tick shows the sounding voice and the held note");
        check (waitForPage (browser, "parseFloat(document.getElementById('meter').firstElementChild.style.width) > 0"),
               "the tick's spectrum moves the level meter");
        evaluate (browser, pointerOnKey ("pointerup", 60));
        check (waitFor ([&] { return ! isHeld (*processor, 60); }, 5000), "letting the key go ends the note");
        check (waitForPage (browser, "!document.getElementById('midiDot').classList.contains('on')"), "the page's dot goes dark with no note held");
    }

    {
        OpenEditor open (*processor);
        auto& browser = open.quelto().browser;
        check (open.waitForReady(), "a second editor loads the page again");
        const auto selected = "[...document.querySelectorAll('#matList .mt')].findIndex(e => e.classList.contains('sel')) === " + juce::String (mat)
                              + " && [...document.querySelectorAll('#preList .pre')].findIndex(e => e.classList.contains('sel')) === " + juce::String (pre);
        check (waitForPage (browser, selected), "it shows the preset selected in the first one");
        check (waitFor ([&] { return pageShowsProcessor (browser, *processor); }, 5000), "and the processor's parameters");
    }

    audio.reset();
    onMessageThread ([&] { processor.reset(); });

    {
        auto standalone = onMessageThread ([] {
            juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Standalone);
            auto p = std::make_unique<QueltoProcessor>();
            juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
            return p;
        });
        {
            OpenEditor open (*standalone);
            if (check (open.waitForReady(), "the standalone application's editor loads the page"))
                check (inDaw (open.quelto().browser) == "[false]", "\"inDaw\" is false in the standalone application");
        }
        onMessageThread ([&] { standalone.reset(); });
    }

    juce::Thread::sleep (500);
    const auto homeAfter = listing (home);
    reportNew (homeBefore, homeAfter);
    check (homeAfter == homeBefore, "opening the editor three times leaves nothing new in the home folder");
    const auto folders = browserFolders();
    std::cout << "       browser data: " << folders.joinIntoString (", ") << std::endl;
    check (folders.contains ("data/Quelto") && folders.contains ("cache/Quelto"), "the browser keeps its data in Quelto's own folder of the user's runtime folder");
    check (browserDataFolder().getParentDirectory() == juce::File (juce::SystemStats::getEnvironmentVariable ("XDG_RUNTIME_DIR", {})),
           "which is " + browserDataFolder().getFullPathName());
    check (! folders.joinIntoString (" ").contains ("editor_e2e"), "under the product's name, not the program's");
}

// The hosted plug-in is left in `instance`, for the caller to free once the message loop has stopped.
void runPlugin (const juce::String& bundle, std::unique_ptr<juce::AudioPluginInstance>& instance)
{
    juce::AudioPluginFormatManager formats;
    juce::OwnedArray<juce::PluginDescription> types;
    juce::String error;
    instance = onMessageThread ([&] {
        formats.addDefaultFormats();
        juce::VST3PluginFormat().findAllTypesForFile (types, bundle);
        std::unique_ptr<juce::AudioPluginInstance> made;
        if (types.size() == 1)
            made = formats.createPluginInstance (*types[0], 48000.0, 512, error);
        return made;
    });
    if (! check (instance != nullptr, "the plug-in loads " + error))
        return;

    // This program exports a BinaryData of its own, as JUCE applications with a web view do.
    const auto library = juce::File (bundle).getChildFile ("Contents/x86_64-linux/Quelto.so").getFullPathName();
    if (auto* handle = dlopen (library.toRawUTF8(), RTLD_LAZY | RTLD_NOLOAD))
    {
        check (dlsym (handle, "_ZN10BinaryData17originalFilenamesE") == nullptr, "the plug-in keeps its page files from the host's symbols");
        dlclose (handle);
    }

    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory);
    const auto helpers = [&] { return temp.findChildFiles (juce::File::findFiles, false, "*_juce_linux_subprocess*").size(); };
    const auto homeBefore = listing (home);
    juce::StringArray firstFolders;

    for (int open = 1; open <= 2; ++open)
    {
        {
            OpenEditor opened (*instance);
            check (waitFor ([&] { return helpers() > 0; }, 10000), "the plug-in starts its browser helper, open " + juce::String (open));
            check (waitFor ([&] { return browserDataFolder().getChildFile ("data/Quelto/storage").isDirectory(); }, 20000),
                   "WebKit runs and keeps its data under Quelto's name, open " + juce::String (open));
            juce::Thread::sleep (3000);
            check (onMessageThread ([&] { return opened.editor->getWidth() == 1280 && opened.editor->getHeight() == 820; }),
                   "the plug-in's editor is 1280 x 820, open " + juce::String (open));
        }
        check (waitFor ([&] { return helpers() == 0; }, 10000), "closing the editor removes the helper, open " + juce::String (open));

        if (open == 1)
            firstFolders = browserFolders();
    }

    juce::Thread::sleep (500);
    const auto homeAfter = listing (home);
    reportNew (homeBefore, homeAfter);
    check (homeAfter == homeBefore, "opening the plug-in's editor twice leaves nothing new in the home folder");
    const auto folders = browserFolders();
    std::cout << "       browser data: " << folders.joinIntoString (", ") << std::endl;
    check (folders == firstFolders, "the second opening reuses the browser folders of the first");
    check (! folders.joinIntoString (" ").contains ("juce_linux_subprocess"), "no folder is named after a helper");
}

class Checks : public juce::Thread
{
public:
    explicit Checks (juce::StringArray a) : juce::Thread ("e2e checks"), args (std::move (a)) {}

    void run() override
    {
        if (args[0] == "editor")
            runEditor();
        else if (args[0] == "plugin" && args.size() == 2)
            runPlugin (args[1], plugin);
        else
            check (false, "usage: editor_e2e editor | plugin BUNDLE");

        std::cout << (failures == 0 ? "all checks passed" : juce::String (failures) + " checks failed") << std::endl;
        juce::MessageManager::callAsync ([] {
            juce::JUCEApplication::getInstance()->setApplicationReturnValue (failures == 0 ? 0 : 1);
            juce::JUCEApplication::quit();
        });
    }

    juce::StringArray args;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
};
} // namespace

class EditorE2E : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "editor_e2e"; }
    const juce::String getApplicationVersion() override { return "1"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String&) override
    {
        checks = std::make_unique<Checks> (getCommandLineParameterArray());
        checks->startThread();
    }

    // JUCE's VST3 host frees its run loop with the last plug-in, while a descriptor callback of that
    // loop may already be picked for the same round of the message loop: freed from a message
    // callback, the plug-in leaves that callback a freed loop. So it is freed here, after the loop.
    void shutdown() override
    {
        if (checks->stopThread (5000))
            checks->plugin.reset();
    }

private:
    std::unique_ptr<Checks> checks;
};

START_JUCE_APPLICATION (EditorE2E)
