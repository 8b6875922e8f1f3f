// The editor with its real WebKit page, run under an X server by run_under_xvfb.sh.
//   editor_e2e editor SHOTS             the editor on a processor of this program, in a host window
//                                       without a border, played through the page and looked at
//   editor_e2e plugin BUNDLE SHOTS      the built plug-in's editor, opened twice by this program as its host
//   editor_e2e standalone SHOTS         the standalone application's window (JUCE's, with its Options
//                                       menu), under a window manager (run_under_xvfb.sh --wm)
// Screenshots for a person to look at go to the folder SHOTS. Pointer and keys come from xdotool, as
// a user's would. Prints one line per check and exits with 1 when any failed.

#include "editor/BrowserPlatform.h"
#include "editor/QueltoEditor.h"
#include "editor/ResizeCorner.h"
#include "WebViewChild.h"
#include "processor/QueltoProcessor.h"
#include "tools/host/MessageThread.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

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

// The checks run on a thread of their own while the message loop runs as usual.
using qhost::onMessageThread;
using qhost::waitFor;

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

// ---- the screen as a user sees and drives it ----------------------------------------------------

juce::File shotsFolder;

bool run (const juce::StringArray& command)
{
    juce::ChildProcess process;
    if (! process.start (command, 0))
        return false;
    if (! process.waitForProcessToFinish (20000))
    {
        process.kill();
        return false;
    }
    return process.getExitCode() == 0;
}

// The whole screen, kept under that name in the screenshots' folder.
juce::Image screenshot (const juce::String& name)
{
    const auto file = shotsFolder.getChildFile (name + ".png");
    file.deleteFile();
    if (! run ({ "import", "-window", "root", file.getFullPathName() }))
        return {};
    return juce::ImageFileFormat::loadFrom (file);
}

bool xdotool (const juce::String& arguments)
{
    juce::StringArray command { "xdotool" };
    command.addTokens (arguments, " ", "");
    command.removeEmptyStrings();
    return run (command);
}

// A press at one point, a move to another in eight steps, a release: a drag by the user's hand. After
// each step `settled` is waited for (at most 3 s): on a loaded machine the window manager applies the
// window's sizes late, and steps that overtake one another leave JUCE with a stale size of its window.
bool drag (juce::Point<int> from, juce::Point<int> to, const std::function<bool (juce::Point<int> moved)>& settled)
{
    if (! xdotool ("mousemove " + juce::String (from.x) + " " + juce::String (from.y) + " mousedown 1 sleep 0.1"))
        return false;
    bool ok = true;
    for (int i = 1; i <= 8; ++i)
    {
        const auto at = from + (to - from) * i / 8;
        ok = xdotool ("mousemove " + juce::String (at.x) + " " + juce::String (at.y)) && ok;
        waitFor ([&] { return settled (at - from); }, 3000);
    }
    return xdotool ("sleep 0.1 mouseup 1") && ok;
}

double luminance (juce::Colour c)
{
    const auto linear = [] (juce::uint8 v) {
        const double x = v / 255.0;
        return x <= 0.04045 ? x / 12.92 : std::pow ((x + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear (c.getRed()) + 0.7152 * linear (c.getGreen()) + 0.0722 * linear (c.getBlue());
}

double contrast (juce::Colour a, juce::Colour b)
{
    const auto la = luminance (a), lb = luminance (b);
    return (juce::jmax (la, lb) + 0.05) / (juce::jmin (la, lb) + 0.05);
}

// The most frequent colour of an area of a screenshot: the background of a box of text.
juce::Colour commonColour (const juce::Image& shot, juce::Rectangle<int> area)
{
    std::map<juce::uint32, int> counts;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            ++counts[shot.getPixelAt (x, y).getARGB()];
    const auto best = std::max_element (counts.begin(), counts.end(), [] (auto& a, auto& b) { return a.second < b.second; });
    return best == counts.end() ? juce::Colour() : juce::Colour (best->first);
}

// How well the text of a box reads: the contrast of the pixel farthest from the box's background.
double textContrast (const juce::Image& shot, juce::Rectangle<int> area)
{
    area = area.getIntersection (shot.getBounds());
    const auto background = commonColour (shot, area);
    double best = 1.0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            best = juce::jmax (best, contrast (shot.getPixelAt (x, y), background));
    return best;
}

juce::Rectangle<int> rectangleOf (const juce::var& r)
{
    return juce::Rectangle<double> ((double) r["x"], (double) r["y"], (double) r["w"], (double) r["h"]).toNearestInt();
}

// Screenshots until `condition` holds for one of them or the time is up, as the page is drawn on the
// screen a while after a script has changed it; the last one is kept under `name`.
bool seenOnScreen (const juce::String& name, const std::function<bool (const juce::Image&)>& condition, int timeoutMs = 5000)
{
    return waitFor ([&] {
        const auto shot = screenshot (name);
        return shot.isValid() && condition (shot);
    }, timeoutMs);
}

juce::String ratio (double r)
{
    return juce::String (r, 2) + ":1";
}

// The pixels of the editor's bottom right corner that stand out from the page's background: the
// lines of the resize corner, or nothing where it is hidden.
int cornerPixels (const juce::Image& shot, juce::Rectangle<int> editorOnScreen)
{
    const auto corner = editorOnScreen.removeFromBottom (ResizeCorner::size).removeFromRight (ResizeCorner::size).getIntersection (shot.getBounds());
    int count = 0;
    for (int y = corner.getY(); y < corner.getBottom(); ++y)
        for (int x = corner.getX(); x < corner.getRight(); ++x)
            count += contrast (shot.getPixelAt (x, y), juce::Colour (pageBackgroundColour)) > 2.0 ? 1 : 0;
    return count;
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

using ScreenArea = std::function<juce::Rectangle<int>()>;

ScreenArea onScreen (juce::Component& c)
{
    return [&c] { return onMessageThread ([&c] { return c.getScreenBounds(); }); };
}

juce::String sizeText (juce::Rectangle<int> r)
{
    return juce::String (r.getWidth()) + " x " + juce::String (r.getHeight());
}

// Every drop-down shows its chosen text at 4.5:1 or better against its own box. Each is scrolled into
// view in turn, and those in view together are read from one screenshot.
void checkDropDowns (juce::WebBrowserComponent& browser, const ScreenArea& page, const juce::String& label)
{
    const juce::String boxesScript = R"((() => {
        const work = document.querySelector(".work").getBoundingClientRect();
        return JSON.stringify([...document.querySelectorAll("select")].map((s) => {
            const r = s.getBoundingClientRect();
            return { x: r.x, y: r.y, w: r.width, h: r.height, shown: r.height > 0 && r.top >= work.top && r.bottom <= work.bottom,
                     text: s.selectedIndex >= 0 ? s.options[s.selectedIndex].text : "" };
        }));
    })())";

    const int count = (int) evaluate (browser, "document.querySelectorAll('select').length");
    if (! check (count == 5, label + ": the advanced view has the five drop-downs"))
        return;

    std::vector<bool> done ((size_t) count, false);
    for (int i = 0; i < count; ++i)
    {
        if (done[(size_t) i])
            continue;
        evaluate (browser, "document.querySelectorAll('select')[" + juce::String (i) + "].scrollIntoView({ block: 'center' }), true");

        juce::var boxes;
        std::vector<double> ratios ((size_t) count, 0.0);
        seenOnScreen (label + "-drop-downs-" + juce::String (i + 1), [&] (const juce::Image& shot) {
            boxes = juce::JSON::parse (evaluate (browser, boxesScript).toString());
            const auto at = page().getTopLeft();
            bool readable = true;
            for (int j = 0; j < count; ++j)
            {
                if (done[(size_t) j] || ! (bool) boxes[j]["shown"])
                    continue;
                // Inside the border, left of the arrow.
                const auto text = rectangleOf (boxes[j]).translated (at.x, at.y).reduced (3).withTrimmedRight (23);
                ratios[(size_t) j] = textContrast (shot, text);
                readable = readable && ratios[(size_t) j] >= 4.5;
            }
            return readable;
        });

        if (! check ((bool) boxes[i]["shown"], label + ": drop-down " + juce::String (i + 1) + " scrolls into view"))
            continue;
        for (int j = 0; j < count; ++j)
        {
            if (done[(size_t) j] || ! (bool) boxes[j]["shown"])
                continue;
            done[(size_t) j] = true;
            check (ratios[(size_t) j] >= 4.5, label + ": the drop-down showing \"" + boxes[j]["text"].toString() + "\" reads at "
                                                   + ratio (ratios[(size_t) j]) + " against its box");
        }
    }
}

// The list that a drop-down opens is a window of GTK's own, drawn by the GTK theme and not by the page.
void checkOpenedList (juce::WebBrowserComponent& browser, const ScreenArea& page, const juce::String& label)
{
    const auto box = rectangleOf (juce::JSON::parse (evaluate (browser, R"((() => {
        const s = document.querySelectorAll("select")[0];
        s.scrollIntoView({ block: "center" });
        const r = s.getBoundingClientRect();
        return JSON.stringify({ x: r.x, y: r.y, w: r.width, h: r.height });
    })())").toString())).translated (page().getX(), page().getY());
    juce::Thread::sleep (300);
    const auto before = screenshot (label + "-drop-down-closed");
    xdotool ("mousemove " + juce::String (box.getCentreX()) + " " + juce::String (box.getCentreY()) + " click 1");

    // Below the box, where the list has room: what was the page there must now be the list.
    const auto list = box.withY (box.getBottom() + 2).withHeight (60).getIntersection (before.getBounds());
    double changed = 0.0, background = 1.0, text = 1.0;
    seenOnScreen (label + "-drop-down-list", [&] (const juce::Image& shot) {
        int differing = 0;
        for (int y = list.getY(); y < list.getBottom(); ++y)
            for (int x = list.getX(); x < list.getRight(); ++x)
                differing += shot.getPixelAt (x, y) != before.getPixelAt (x, y) ? 1 : 0;
        changed = differing / (double) juce::jmax (1, list.getWidth() * list.getHeight());
        background = luminance (commonColour (shot, list));
        text = textContrast (shot, list);
        return changed > 0.5 && background < 0.1 && text >= 4.5;
    });
    check (changed > 0.5, label + ": a click on a drop-down opens its list (" + juce::String (juce::roundToInt (changed * 100)) + " % of the area below it changed)");
    check (background < 0.1 && text >= 4.5, label + ": the list is dark (luminance " + juce::String (background, 3) + ") with its items at " + ratio (text));
    xdotool ("key Escape");
    juce::Thread::sleep (300);
}

// Held keys on the palest material: a white and a black key against their unheld neighbours.
void checkHeldKeys (juce::WebBrowserComponent& browser, const ScreenArea& page, const juce::String& label)
{
    evaluate (browser, "[...document.querySelectorAll('#matList .mt')].find((b) => b.textContent === 'Porcelain').click(), true");
    if (! check (waitForPage (browser, "document.getElementById('preTitle').textContent === 'Porcelain presets'"), label + ": Porcelain is chosen"))
        return;
    evaluate (browser, "window.QUELTO.noteOn(60, 0.7), window.QUELTO.noteOn(61, 0.7), true");
    const auto keys = juce::JSON::parse (evaluate (browser, R"((() => {
        const c = document.getElementById("keys"), r = c.getBoundingClientRect(), ww = r.width / 52;
        const black = (n) => [1, 3, 6, 8, 10].includes(n % 12);
        return JSON.stringify([60, 62, 61, 63].map((n) => {
            let whites = 0;
            for (let m = 21; m < n; m++) if (!black(m)) whites++;
            return { x: r.left + (black(n) ? whites : whites + 0.5) * ww, y: r.top + (black(n) ? 0.3 : 0.8) * r.height };
        }));
    })())").toString());

    double white = 1.0, black = 1.0;
    seenOnScreen (label + "-held-keys-porcelain", [&] (const juce::Image& shot) {
        const auto at = page().getTopLeft();
        const auto pixel = [&] (int i) { return shot.getPixelAt (at.x + juce::roundToInt ((double) keys[i]["x"]), at.y + juce::roundToInt ((double) keys[i]["y"])); };
        white = contrast (pixel (0), pixel (1));
        black = contrast (pixel (2), pixel (3));
        return white >= 3.0 && black >= 3.0;
    });
    check (white >= 3.0, label + ": a held white key stands out on Porcelain at " + ratio (white));
    check (black >= 3.0, label + ": a held black key stands out on Porcelain at " + ratio (black));
    evaluate (browser, "window.QUELTO.noteOff(60), window.QUELTO.noteOff(61), true");
}

struct Drag
{
    juce::Point<int> by;
    int width, height;
    const char* what;
};

// The corner shows over the page, and a drag on it sets the editor's size within its limits.
void checkResizeCorner (const ScreenArea& editor, const juce::String& label, std::initializer_list<Drag> drags)
{
    int pixels = 0;
    const bool shown = seenOnScreen (label + "-corner", [&] (const juce::Image& shot) { return (pixels = cornerPixels (shot, editor())) > 20; });
    check (shown, label + ": the resize corner shows at the bottom right (" + juce::String (pixels) + " pixels of its lines)");

    for (const auto& d : drags)
    {
        const auto from = editor().getBottomRight() - juce::Point<int> (4, 4);
        const auto start = editor();
        drag (from, from + d.by, [&] (juce::Point<int> moved) {
            const auto now = editor();
            return now.getWidth() == juce::jlimit (juce::jmin (start.getWidth(), d.width), juce::jmax (start.getWidth(), d.width), start.getWidth() + moved.x)
                && now.getHeight() == juce::jlimit (juce::jmin (start.getHeight(), d.height), juce::jmax (start.getHeight(), d.height), start.getHeight() + moved.y);
        });
        const bool sized = waitFor ([&] { return editor().getWidth() == d.width && editor().getHeight() == d.height; }, 5000);
        check (sized, label + ": " + d.what + " (" + sizeText (editor()) + ")");
        int after = 0;
        const bool followed = seenOnScreen (label + "-corner", [&] (const juce::Image& shot) { return (after = cornerPixels (shot, editor())) > 20; });
        // The last screenshot stays in the folder under that name.
        check (followed, label + ": the corner is at the new bottom right (" + juce::String (after) + " pixels of its lines, the editor at "
                             + editor().toString() + ")");
    }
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

        // What a user sees of it, in a host window without a border of its own.
        const auto page = onScreen (editor);
        checkHeldKeys (browser, page, "editor");

        // A name beyond ASCII typed into the page: the script that types it, the page's message and
        // the script's answer all cross between the processes as UTF-8.
        const auto name = juce::String (juce::CharPointer_UTF8 ("Glocke f\xc3\xbcr Zo\xc3\xab \xe2\x80\x94 \xe2\x99\xab"));
        const auto quoted = juce::JSON::toString (name);
        evaluate (browser, "document.getElementById('saveOpen').click(), document.getElementById('saveName').value = " + quoted
                               + ", document.getElementById('saveBtn').click(), true");
        const bool saved = waitFor ([&] {
            return onMessageThread ([&] { return ! processor->userPresets.isEmpty() && processor->userPresets.getLast()["name"].toString() == name; });
        }, 5000);
        check (saved, "a sound saved from the page under a name beyond ASCII has that name in the processor");
        check (waitForPage (browser, "[...document.querySelectorAll('#preList .pre')].some((e) => e.textContent.includes(" + quoted + "))"),
               "and the page lists it by that name");
        check (evaluate (browser, quoted).toString() == name, "a script's answer beyond ASCII comes back whole");
        // The file that the save made, and the folders made for it: the home folder is checked for leftovers below.
        onMessageThread ([&] {
            processor->userPresets.clear();
            // A folder goes only when empty.
            for (auto f = processor->userPresetFile(); f != home && f.deleteFile(); f = f.getParentDirectory()) {}
        });

        evaluate (browser, "window.QUELTO.loadPreset(" + juce::String (mat) + ", " + juce::String (pre) + "), true");
        check (waitFor ([&] { return processor->currentMaterial == mat && processor->currentPreset == pre; }, 5000), "the earlier preset is chosen again");
        checkResizeCorner (page, "editor-default", {});
        evaluate (browser, "document.getElementById('advBtn').click(), true");
        checkDropDowns (browser, page, "editor-default");
        checkOpenedList (browser, page, "editor-default");
        checkResizeCorner (page, "editor", { { { 150, 100 }, 1430, 920, "a drag on it makes the editor larger" },
                                             { { -900, -700 }, 900, 620, "a drag past the least size stops at 900 x 620" } });
        checkDropDowns (browser, page, "editor-minimum");
        screenshot ("editor-minimum");
    }

    {
        OpenEditor open (*processor);
        auto& browser = open.quelto().browser;
        check (open.waitForReady(), "a second editor loads the page again");
        const auto selected = "[...document.querySelectorAll('#matList .mt')].findIndex(e => e.classList.contains('sel')) === " + juce::String (mat)
                              + " && [...document.querySelectorAll('#preList .pre')].findIndex(e => e.classList.contains('sel')) === " + juce::String (pre);
        check (waitForPage (browser, selected), "it shows the preset selected in the first one");
        check (waitFor ([&] { return pageShowsProcessor (browser, *processor); }, 5000), "and the processor's parameters");

        // A web view that dies (WebKit crashed, or the system ended it) must not take the host with it:
        // what the editor sends it then fails quietly, and the editor still closes.
        const auto child = webViewChildOf (getpid()).first;
        const bool ended = child > 0 && kill (child, SIGKILL) == 0 && waitFor ([&] {
            const auto [now, state] = webViewChildOf (getpid());
            return now != child || state == 'Z';
        }, 5000);
        if (check (ended, "the second editor's web view is ended from outside"))
        {
            const bool carriesOn = onMessageThread ([&] {
                browser.evaluateJavascript ("true");
                browser.emitEventIfBrowserIsVisible ("fromPlugin", juce::var ("after the end"));
                return open.quelto().isShowing();
            });
            check (carriesOn, "messages to it then fail quietly and the editor carries on");
        }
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
            if (open == 1)
                checkResizeCorner (onScreen (*opened.editor), "plugin", { { { 100, 80 }, 1380, 900, "a drag on it resizes the plug-in's editor in its host" } });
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

// The computer key "a" plays middle C while it is down.
bool keyPlays (const QueltoProcessor& p)
{
    xdotool ("keydown a");
    const bool down = waitFor ([&] { return isHeld (p, 60); }, 3000);
    xdotool ("keyup a");
    const bool up = waitFor ([&] { return ! isHeld (p, 60); }, 3000);
    return down && up;
}

// JUCE's standalone window as the application shows it, under a window manager. No sound device is
// opened here; this program plays the audio thread's part.
void runStandalone()
{
    auto window = onMessageThread ([] {
        auto w = std::make_unique<juce::StandaloneFilterWindow> ("Quelto", juce::Colours::black, nullptr, false);
        w->pluginHolder->stopPlaying();
        w->setVisible (true);
        return w;
    });
    auto* processor = dynamic_cast<QueltoProcessor*> (window->getAudioProcessor());
    auto* editor = processor != nullptr ? dynamic_cast<QueltoEditor*> (processor->getActiveEditor()) : nullptr;
    if (! check (editor != nullptr, "the standalone window shows Quelto's editor"))
        return;
    auto audio = std::make_unique<AudioThread> (*processor);

    if (check (waitFor ([&] { return onMessageThread ([&] { return editor->bridge.pageReady; }); }, 30000), "its page loads"))
    {
        check (inDaw (editor->browser) == "[false]", "\"inDaw\" is false in the standalone application");
        const auto page = onScreen (*editor);
        screenshot ("standalone-default");
        check (keyPlays (*processor), "the computer keys play as soon as the page has loaded");

        const auto options = onMessageThread ([&] {
            for (auto* child : window->getChildren())
                if (auto* button = dynamic_cast<juce::TextButton*> (child); button != nullptr && button->getButtonText() == "Options")
                    return button->getScreenBounds().getCentre();
            return juce::Point<int>();
        });
        xdotool ("mousemove " + juce::String (options.x) + " " + juce::String (options.y) + " click 1");
        const auto modal = [] { return onMessageThread ([] { return juce::ModalComponentManager::getInstance()->getNumModalComponents(); }); };
        const bool menu = waitFor ([&] { return modal() > 0; }, 10000);
        screenshot ("standalone-options-menu");
        // On a loaded machine the menu can count as open before its window has the keyboard, and the
        // first Escape then goes elsewhere: pressed again, as a user would.
        bool closed = false;
        for (int attempt = 0; attempt < 5 && ! closed; ++attempt)
        {
            xdotool ("key Escape");
            closed = waitFor ([&] { return modal() == 0; }, 2000);
        }

        check (menu && closed, "the Options menu opens and closes");
        check (keyPlays (*processor), "after the Options menu the computer keys play again, without a click on the page");

        checkResizeCorner (page, "standalone", { { { -200, -100 }, 1080, 720, "a drag on it resizes the standalone window's editor" } });
        check (onMessageThread ([&] { return window->getContentComponent()->getLocalBounds() == editor->getBounds(); }), "and the window follows");
        check (keyPlays (*processor), "after the drag the computer keys still play");
    }

    audio.reset();
    onMessageThread ([&] { window.reset(); });
}

class Checks : public juce::Thread
{
public:
    explicit Checks (juce::StringArray a) : juce::Thread ("e2e checks"), args (std::move (a)) {}

    void run() override
    {
        shotsFolder = juce::File (args[args.size() - 1]);
        if (args.size() < 2 || ! shotsFolder.createDirectory())
            check (false, "usage: editor_e2e editor SHOTS | plugin BUNDLE SHOTS | standalone SHOTS");
        else if (args[0] == "editor")
            runEditor();
        else if (args[0] == "plugin" && args.size() == 3)
            runPlugin (args[1], plugin);
        else if (args[0] == "standalone")
            runStandalone();
        else
            check (false, "usage: editor_e2e editor SHOTS | plugin BUNDLE SHOTS | standalone SHOTS");
        std::cout << "       screenshots: " << shotsFolder.getFullPathName() << std::endl;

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
