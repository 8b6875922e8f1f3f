// quelto-bench-editor-load: what an open editor costs the computer, from the processes' own CPU
// counters (/proc), in per cent of one core. Run it under an X server (tools/bench/editor_load.sh).
//   quelto-bench-editor-load plugin BUNDLE [--chord] [--seconds N]
//       hosts the plug-in with an audio thread of its own that processes 512-sample blocks at their
//       real rate (silence, or a C major chord struck every 2 s), opens the editor in a window, and
//       counts this process without that audio thread, plus every process it started (the plug-in's
//       browser helper and WebKit's processes). The audio thread is reported on its own.
//   quelto-bench-editor-load standalone APP [--seconds N]
//       starts the application, which finds no audio device, and counts it and its processes.
// Prints "name pid percent" for each process ("main" for the application or this host), then
// "total percent" (and "audio percent").

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include "tools/host/MessageThread.h"

#include <dirent.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <map>
#include <vector>

extern char** environ;

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

// The text of a /proc file, whose size reads as 0 (so JUCE's File reads nothing of it).
juce::String procText (const juce::String& path)
{
    std::ifstream in (path.toStdString(), std::ios::binary);
    std::string text ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
    std::replace (text.begin(), text.end(), '\0', ' ');
    return juce::String::fromUTF8 (text.data(), (int) text.size());
}

// The fields of a /proc stat file after the program's name, from the state on. The name, in
// parentheses, may hold spaces, so the fields are counted from its closing one.
juce::StringArray statFields (const juce::String& statPath)
{
    return juce::StringArray::fromTokens (procText (statPath).fromLastOccurrenceOf (")", false, false).trim(), " ", "");
}

// utime + stime of a /proc stat file, in clock ticks; -1 when it is gone.
long long cpuTicks (const juce::String& statPath)
{
    const auto fields = statFields (statPath);
    if (fields.size() < 13)
        return -1;
    return fields[11].getLargeIntValue() + fields[12].getLargeIntValue();
}

std::vector<int> processTree (int root)
{
    std::multimap<int, int> children;
    if (auto* proc = opendir ("/proc"))
    {
        while (const auto* entry = readdir (proc))
        {
            const int pid = atoi (entry->d_name);
            if (pid <= 0)
                continue;
            const auto fields = statFields ("/proc/" + juce::String (pid) + "/stat");
            if (fields.size() > 1)
                children.emplace (fields[1].getIntValue(), pid);
        }
        closedir (proc);
    }

    std::vector<int> tree { root };
    for (size_t i = 0; i < tree.size(); ++i)
        for (auto [it, end] = children.equal_range (tree[i]); it != end; ++it)
            tree.push_back (it->second);
    return tree;
}

// By role: the plug-in's browser helper has a random name.
juce::String processName (int pid)
{
    if (procText ("/proc/" + juce::String (pid) + "/cmdline").contains ("--juce-gtkwebkitfork-child"))
        return "browser-child";
    return juce::File ("/proc/" + juce::String (pid) + "/exe").getLinkedTarget().getFileName();
}

bool hasWebProcess (int root)
{
    for (int pid : processTree (root))
        if (processName (pid) == "WebKitWebProcess")
            return true;
    return false;
}

// Counts the tree of root over the given time; the thread `excluded` of root is reported apart.
void measure (int root, int excluded, int seconds)
{
    const auto tree = processTree (root);
    const auto excludedStat = "/proc/" + juce::String (root) + "/task/" + juce::String (excluded) + "/stat";
    std::map<int, long long> before;
    for (int pid : tree)
        before[pid] = cpuTicks ("/proc/" + juce::String (pid) + "/stat");
    const auto excludedBefore = excluded > 0 ? cpuTicks (excludedStat) : 0;
    const auto start = juce::Time::getMillisecondCounterHiRes();

    juce::Thread::sleep (seconds * 1000);

    const double elapsed = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
    const double perTick = 100.0 / (double) sysconf (_SC_CLK_TCK) / elapsed;
    const double audio = excluded > 0 ? (double) (cpuTicks (excludedStat) - excludedBefore) * perTick : 0.0;
    double total = 0.0;
    for (int pid : tree)
    {
        const auto after = cpuTicks ("/proc/" + juce::String (pid) + "/stat");
        if (after < 0 || before[pid] < 0)
            continue;
        const double share = (double) (after - before[pid]) * perTick - (pid == root ? audio : 0.0);
        total += share;
        std::printf ("%s %d %.2f\n", (pid == root ? juce::String ("main") : processName (pid)).toRawUTF8(), pid, share);
    }
    std::printf ("total %.2f\n", total);
    if (excluded > 0)
        std::printf ("audio %.2f\n", audio);
    std::fflush (stdout);
}

using qhost::onMessageThread;
using qhost::waitFor;

// The host's audio callback: blocks at their real rate, a chord struck every 2 s when asked for.
class AudioThread : public juce::Thread
{
public:
    AudioThread (juce::AudioProcessor& p, bool c) : juce::Thread ("bench audio"), processor (p), chord (c)
    {
        startThread (juce::Thread::Priority::high);
    }

    ~AudioThread() override { stopThread (2000); }

    void run() override
    {
        tid = (int) syscall (SYS_gettid);
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        const auto blockMs = 1000.0 * blockSize / sampleRate;
        const auto strikeEvery = (int64_t) (2.0 * sampleRate);
        auto next = juce::Time::getMillisecondCounterHiRes();
        for (int64_t played = 0; ! threadShouldExit(); played += blockSize)
        {
            midi.clear();
            if (chord && played % strikeEvery < blockSize)
                for (int note : { 60, 64, 67 })
                {
                    midi.addEvent (juce::MidiMessage::noteOff (1, note), 0);
                    midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), 1);
                }
            buffer.clear();
            processor.processBlock (buffer, midi);

            next += blockMs;
            const auto wait = next - juce::Time::getMillisecondCounterHiRes();
            if (wait > 0)
                juce::Thread::sleep ((int) wait);
        }
    }

    juce::AudioProcessor& processor;
    const bool chord;
    std::atomic<int> tid { 0 };
};

class EditorWindow : public juce::DocumentWindow
{
public:
    explicit EditorWindow (juce::Component& content) : juce::DocumentWindow ("Quelto", juce::Colours::black, 0)
    {
        setUsingNativeTitleBar (false);
        setContentNonOwned (&content, true);
        setVisible (true);
    }
};

class Bench : public juce::Thread
{
public:
    explicit Bench (juce::StringArray a) : juce::Thread ("bench"), args (std::move (a)) {}

    void run() override
    {
        const int at = args.indexOf ("--seconds");
        seconds = at >= 0 ? juce::jmax (1, args[at + 1].getIntValue()) : 20;
        if (args[0] == "plugin" && args.size() >= 2)
            ok = plugin (args[1], args.contains ("--chord"));
        else if (args[0] == "standalone" && args.size() >= 2)
            ok = standalone (args[1]);
        else
            std::fprintf (stderr, "usage: quelto-bench-editor-load plugin BUNDLE [--chord] [--seconds N] | standalone APP [--seconds N]\n");

        juce::MessageManager::callAsync ([this] {
            juce::JUCEApplication::getInstance()->setApplicationReturnValue (ok ? 0 : 1);
            juce::JUCEApplication::quit();
        });
    }

    bool plugin (const juce::String& bundle, bool chord)
    {
        juce::String error;
        onMessageThread ([&] {
            juce::AudioPluginFormatManager formats;
            formats.addDefaultFormats();
            juce::OwnedArray<juce::PluginDescription> types;
            juce::VST3PluginFormat().findAllTypesForFile (types, bundle);
            if (types.size() == 1)
                instance = formats.createPluginInstance (*types[0], sampleRate, blockSize, error);
        });
        if (instance == nullptr)
        {
            std::fprintf (stderr, "cannot load %s: %s\n", bundle.toRawUTF8(), error.toRawUTF8());
            return false;
        }

        instance->enableAllBuses();
        instance->setRateAndBufferSizeDetails (sampleRate, blockSize);
        instance->prepareToPlay (sampleRate, blockSize);
        auto audio = std::make_unique<AudioThread> (*instance, chord);

        std::unique_ptr<juce::AudioProcessorEditor> editor;
        std::unique_ptr<EditorWindow> window;
        onMessageThread ([&] {
            editor.reset (instance->createEditorIfNeeded());
            window = std::make_unique<EditorWindow> (*editor);
        });

        const bool shown = waitFor ([] { return hasWebProcess (getpid()); }, 60000);
        if (shown)
        {
            juce::Thread::sleep (settleMs);
            measure (getpid(), audio->tid, seconds);
        }

        onMessageThread ([&] {
            window.reset();
            instance->editorBeingDeleted (editor.get());
            editor.reset();
        });
        audio.reset();
        return shown;
    }

    bool standalone (const juce::String& app)
    {
        pid_t pid = 0;
        char* argv[] = { const_cast<char*> (app.toRawUTF8()), nullptr };
        if (posix_spawn (&pid, argv[0], nullptr, nullptr, argv, environ) != 0)
            return false;

        const bool shown = waitFor ([pid] { return hasWebProcess (pid); }, 60000);
        if (shown)
        {
            juce::Thread::sleep (settleMs);
            measure (pid, 0, seconds);
        }
        // The caller's process group takes the application's own children with it.
        kill (pid, SIGTERM);
        return shown;
    }

    static constexpr int settleMs = 8000; // the page's start-up, the first template and hall

    juce::StringArray args;
    int seconds = 20;
    bool ok = false;
    std::unique_ptr<juce::AudioPluginInstance> instance;
};
} // namespace

class EditorLoad : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "quelto-bench-editor-load"; }
    const juce::String getApplicationVersion() override { return "1"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String&) override
    {
        bench = std::make_unique<Bench> (getCommandLineParameterArray());
        bench->startThread();
    }

    // The plug-in is freed once the message loop has stopped: JUCE's VST3 host frees its run loop
    // with the last plug-in, and a callback of that loop may already be on its way.
    void shutdown() override
    {
        if (bench->stopThread (5000))
            bench->instance.reset();
    }

private:
    std::unique_ptr<Bench> bench;
};

START_JUCE_APPLICATION (EditorLoad)
