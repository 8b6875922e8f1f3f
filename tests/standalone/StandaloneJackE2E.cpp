// The real standalone application on a JACK server, run under an X server by run_under_xvfb.sh.
//   standalone_jack_e2e jack APP     a server on its dummy driver; a note played on the page's computer
//                                    keyboard is recorded from the application's outputs and checked
//   standalone_jack_e2e nojack APP   the JACK library hidden: the application, set to JACK, still starts
// Everything runs in mount and process namespaces of its own: the server's files live on a private
// /dev/shm, and whatever the test started ends with it, however it ends. Prints one line per check
// and exits with 1 when any failed, 77 when the namespaces cannot be made.

#include "../editor/WebViewChild.h"

#include <jack/jack.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace
{
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int failures = 0;

bool check (bool ok, const std::string& what)
{
    static const auto start = Clock::now();
    const auto seconds = std::chrono::duration<double> (Clock::now() - start).count();
    std::printf ("%s - %s (%.1f s)\n", ok ? "ok  " : "FAIL", what.c_str(), seconds);
    std::fflush (stdout);
    failures += ok ? 0 : 1;
    return ok;
}

void sleepMs (int ms) { std::this_thread::sleep_for (std::chrono::milliseconds (ms)); }

bool waitFor (const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = Clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! condition())
    {
        if (Clock::now() > end)
            return false;
        sleepMs (20);
    }
    return true;
}

bool writeFile (const std::string& path, const std::string& text)
{
    std::ofstream out (path);
    out << text;
    return bool (out.flush());
}

std::string readFile (const std::string& path)
{
    std::ifstream in (path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void showLog (const std::string& name, const std::string& path)
{
    std::istringstream lines (readFile (path));
    std::vector<std::string> tail;
    for (std::string line; std::getline (lines, line);)
        tail.push_back (line);
    const auto from = tail.size() > 15 ? tail.size() - 15 : 0;
    for (auto i = from; i < tail.size(); ++i)
        std::printf ("       %s: %s\n", name.c_str(), tail[i].c_str());
}

// A program started in a process group of its own, its output in a log file; ended with its group.
class Process
{
public:
    Process (const std::vector<std::string>& args, const std::string& logPath) : log (logPath)
    {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back (const_cast<char*> (a.c_str()));
        argv.push_back (nullptr);

        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init (&files);
        posix_spawn_file_actions_addopen (&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen (&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2 (&files, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init (&attr);
        posix_spawnattr_setflags (&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup (&attr, 0);
        if (posix_spawnp (&pid, argv[0], &files, &attr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawnattr_destroy (&attr);
        posix_spawn_file_actions_destroy (&files);
    }

    ~Process() { stop (0); }

    bool running()
    {
        if (pid <= 0 || code != stillRunning)
            return false;
        int status = 0;
        const auto r = waitpid (pid, &status, WNOHANG);
        if (r == pid)
        {
            code = WIFEXITED (status) ? WEXITSTATUS (status) : endedBySignal;
            endingSignal = WIFSIGNALED (status) ? WTERMSIG (status) : 0;
        }
        else if (r < 0)
            code = endedBySignal;
        return code == stillRunning;
    }

    // The exit status; stillRunning, or endedBySignal.
    int exitCode()
    {
        running();
        return code;
    }

    // Asks with a signal and waits up to graceMs; then ends the whole group, its children included.
    void stop (int signal, int graceMs = 0)
    {
        if (pid <= 0)
            return;
        if (signal != 0 && running())
        {
            kill (pid, signal);
            waitFor ([&] { return ! running(); }, graceMs);
        }
        // Members of the group that outlived their parent came to this process, the namespace's first.
        const auto gone = [&] {
            running();
            while (waitpid (-pid, nullptr, WNOHANG) > 0) {}
            return kill (-pid, 0) != 0;
        };
        kill (-pid, SIGTERM);
        if (! waitFor (gone, 2000))
        {
            kill (-pid, SIGKILL);
            waitFor (gone, 2000);
        }
        pid = 0;
    }

    static constexpr int stillRunning = -1, endedBySignal = -2;
    pid_t pid = -1;
    int endingSignal = 0;
    std::string log;

private:
    int code = stillRunning;
};

// Runs a short command to its end (at most timeoutMs); true when it exits with 0.
bool run (const std::vector<std::string>& args, const std::string& logPath, int timeoutMs = 10000)
{
    Process p (args, logPath);
    if (p.pid <= 0)
        return false;
    waitFor ([&] { return ! p.running(); }, timeoutMs);
    return p.exitCode() == 0;
}

// Levels of the application's two outputs, one record per JACK period, taken on JACK's thread.
class Recorder
{
public:
    struct Period
    {
        std::uint64_t endFrame;
        float peak[2];
    };

    // False while there is no server to open a client on.
    bool open()
    {
        if (client != nullptr)
            return true;
        // Each try before the server is up would print why it failed.
        jack_set_error_function ([] (const char*) {});
        jack_set_info_function ([] (const char*) {});
        jack_status_t status {};
        client = jack_client_open ("quelto-e2e-recorder", JackNoStartServer, &status);
        if (client == nullptr)
            return false;
        for (int c = 0; c < 2; ++c)
            ports[(size_t) c] = jack_port_register (client, c == 0 ? "in_1" : "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback (client, process, this);
        rate = jack_get_sample_rate (client);
        active = ports[0] != nullptr && ports[1] != nullptr && jack_activate (client) == 0;
        return true;
    }

    bool active = false;

    ~Recorder()
    {
        if (client != nullptr)
            jack_client_close (client);
    }

    bool portExists (const char* name) const { return jack_port_by_name (client, name) != nullptr; }

    bool connect (const char* source, int channel) const
    {
        const auto result = jack_connect (client, source, jack_port_name (ports[(size_t) channel]));
        return result == 0 || result == EEXIST;
    }

    // Takes the records that arrived since the last call.
    void poll()
    {
        const auto end = written.load (std::memory_order_acquire);
        for (; taken < end; ++taken)
            periods.push_back (ring[taken % ring.size()]);
    }

    std::uint64_t now() const { return periods.empty() ? 0 : periods.back().endFrame; }
    double seconds (std::uint64_t frames) const { return (double) frames / (double) rate; }
    std::uint64_t frames (double seconds) const { return (std::uint64_t) (seconds * rate); }

    // The loudest sample of each channel in the periods that ended after `from`.
    std::array<float, 2> peakSince (std::uint64_t from) const
    {
        std::array<float, 2> peak { 0.0f, 0.0f };
        for (auto it = periods.rbegin(); it != periods.rend() && it->endFrame > from; ++it)
            for (size_t c = 0; c < 2; ++c)
                peak[c] = std::max (peak[c], it->peak[c]);
        return peak;
    }

    // Whether both channels stayed below `level` for the last `length` frames, all after `from`.
    bool quietFor (std::uint64_t from, std::uint64_t length, float level) const
    {
        if (now() < from + length)
            return false;
        const auto peak = peakSince (now() - length);
        return peak[0] < level && peak[1] < level;
    }

    std::uint64_t badSamples() const { return bad.load(); }
    bool overrun() const { return written.load() - taken > ring.size(); }

private:
    static int process (jack_nframes_t n, void* arg)
    {
        auto& self = *static_cast<Recorder*> (arg);
        Period p { self.frame += n, { 0.0f, 0.0f } };
        for (size_t c = 0; c < 2; ++c)
        {
            const auto* in = static_cast<const float*> (jack_port_get_buffer (self.ports[c], n));
            for (jack_nframes_t i = 0; i < n; ++i)
            {
                // Output must be finite and within full scale.
                if (! std::isfinite (in[i]) || std::abs (in[i]) > 1.0f)
                    self.bad.fetch_add (1, std::memory_order_relaxed);
                else
                    p.peak[c] = std::max (p.peak[c], std::abs (in[i]));
            }
        }
        const auto w = self.written.load (std::memory_order_relaxed);
        self.ring[w % self.ring.size()] = p;
        self.written.store (w + 1, std::memory_order_release);
        return 0;
    }

    jack_client_t* client = nullptr;
    std::array<jack_port_t*, 2> ports {};
    jack_nframes_t rate = 48000;
    std::uint64_t frame = 0;
    std::array<Period, 4096> ring {};
    std::atomic<std::uint64_t> written { 0 }, bad { 0 };
    std::uint64_t taken = 0;
    std::vector<Period> periods;
};

constexpr float audible = 0.01f;   // -40 dBFS
constexpr float silent = 1.0e-5f;  // -100 dBFS

std::string dB (float v) { return std::to_string ((int) std::lround (20.0 * std::log10 (std::max (v, 1.0e-12f)))) + " dB"; }

std::string tenths (double v)
{
    char text[32];
    std::snprintf (text, sizeof text, "%.1f", v);
    return text;
}

// The application's settings as JUCE's standalone stores them: the JACK device, its server's playback ports.
bool writeSettings (const std::string& home)
{
    fs::create_directories (home + "/.config");
    return writeFile (home + "/.config/Quelto.settings",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  <VALUE name=\"audioSetup\">\n"
                      "    <DEVICESETUP deviceType=\"JACK\" audioOutputDeviceName=\"system\" audioInputDeviceName=\"\"/>\n"
                      "  </VALUE>\n</PROPERTIES>\n");
}

// A click on the page's header gives the page the keyboard (through the browser's embedding, which
// takes a moment); then the key of middle C goes down.
bool pressKey (const std::string& xlog)
{
    if (! run ({ "xdotool", "search", "--onlyvisible", "--name", "^Quelto$", "mousemove", "--window", "%1", "640", "45", "click", "1" }, xlog))
        return false;
    sleepMs (300);
    return run ({ "xdotool", "keydown", "a" }, xlog);
}

void releaseKey (const std::string& xlog) { run ({ "xdotool", "keyup", "a" }, xlog); }

bool windowShown (const std::string& xlog)
{
    return run ({ "xdotool", "search", "--onlyvisible", "--name", "^Quelto$" }, xlog);
}

// Stops the application as a user's Ctrl-C does (it saves its settings and ends its browser) and checks it quit cleanly.
void quit (Process& app, const std::string& when = "")
{
    app.stop (SIGINT, 20000);
    if (! check (app.exitCode() == 0, "the application quits cleanly on an interrupt" + when + " (exit " + std::to_string (app.exitCode())
                     + (app.endingSignal != 0 ? ", signal " + std::to_string (app.endingSignal) : std::string()) + ")"))
        showLog ("app", app.log);
}

// A browser slow to end: held stopped while the application quits, it outlasts the time JUCE gives it
// and is then ended by a signal, which is left to act once it runs again. That must not stop the quit.
void quitWithASlowBrowser (Process& app)
{
    const auto browser = webViewChildOf (app.pid).first;
    if (! check (browser > 0 && kill (browser, SIGSTOP) == 0, "the application's browser is found and held"))
        return quit (app);
    kill (app.pid, SIGINT);
    sleepMs (4000);
    kill (browser, SIGCONT);
    quit (app, ", its browser slow to end");
}

void playThroughJack (const std::string& app, const std::string& work)
{
    setenv ("JACK_NO_START_SERVER", "1", 1);
    const auto xlog = work + "/xdotool.log";

    Process server ({ "jackd", "--no-realtime", "--timeout", "10000", "-d", "dummy", "-r", "48000", "-p", "1024" }, work + "/jackd.log");
    Recorder recorder;
    const bool up = waitFor ([&] { return recorder.open() || ! server.running(); }, 20000) && server.running() && recorder.active;
    if (! check (up, "a JACK server runs on its dummy driver, and a recorder on it"))
        return showLog ("jackd", server.log);

    if (! check (writeSettings (work + "/home"), "a settings file chooses the JACK device"))
        return;
    Process quelto ({ app }, work + "/app.log");

    const bool ports = waitFor ([&] { return (recorder.portExists ("Quelto:out_1") && recorder.portExists ("Quelto:out_2")) || ! quelto.running(); }, 60000)
                       && quelto.running();
    if (! check (ports, "the application appears on the server with its outputs Quelto:out_1 and Quelto:out_2"))
        return showLog ("app", quelto.log);
    // The ports take connections once the application's client is active.
    check (waitFor ([&] { return recorder.connect ("Quelto:out_1", 0) && recorder.connect ("Quelto:out_2", 1); }, 20000),
           "the recorder is connected to both outputs");

    // Until the page is loaded and has the keyboard a key plays nothing, so the note is tried again.
    const auto connected = (recorder.poll(), recorder.now());
    std::uint64_t pressed = 0;
    bool sounding = false, firstPress = true;
    std::array<float, 2> beforeAnyKey { 0.0f, 0.0f }, peak { 0.0f, 0.0f };
    const auto end = Clock::now() + std::chrono::seconds (60);
    while (! sounding && Clock::now() < end && quelto.running())
    {
        recorder.poll();
        if (! pressKey (xlog))
        {
            sleepMs (250);
            continue;
        }
        if (firstPress)
            beforeAnyKey = recorder.peakSince (connected);
        firstPress = false;
        pressed = recorder.now();
        sounding = waitFor ([&] {
            recorder.poll();
            peak = recorder.peakSince (pressed);
            return peak[0] >= audible && peak[1] >= audible;
        }, 3000);
        releaseKey (xlog);
    }
    const auto released = recorder.now();

    check (! firstPress && beforeAnyKey[0] < silent && beforeAnyKey[1] < silent,
           "its outputs are silent before any key (" + dB (beforeAnyKey[0]) + ", " + dB (beforeAnyKey[1]) + ")");
    if (! check (sounding, "a key of the page's computer keyboard plays a note heard on both outputs (" + dB (peak[0]) + ", " + dB (peak[1]) + ")"))
    {
        showLog ("app", quelto.log);
        return showLog ("xdotool", xlog);
    }

    const bool quiet = waitFor ([&] { recorder.poll(); return recorder.quietFor (released, recorder.frames (0.5), silent) || ! quelto.running(); }, 30000)
                       && quelto.running();
    check (quiet, "after the release and the hall's tail both outputs are silent again ("
                      + tenths (recorder.seconds (recorder.now() - released)) + " s after the release)");
    recorder.poll();
    check (recorder.badSamples() == 0 && ! recorder.overrun(),
           "every recorded sample is finite and within full scale (" + std::to_string (recorder.badSamples()) + " are not)");
    quit (quelto);
}

// Hides the JACK library from the loader, as on a machine without JACK, and starts the application set to JACK.
void startWithoutJack (const std::string& app, const std::string& work)
{
    Dl_info info {};
    const bool found = dladdr (reinterpret_cast<void*> (&jack_client_open), &info) != 0 && info.dli_fname != nullptr;
    std::error_code error;
    const auto library = found ? fs::canonical (info.dli_fname, error) : fs::path();
    const bool hidden = found && ! error && mount ("/dev/null", library.c_str(), nullptr, MS_BIND, nullptr) == 0
                        && readFile (library).empty();
    if (! check (hidden, "the JACK library " + library.string() + " is hidden"))
        return;
    if (! check (writeSettings (work + "/home"), "a settings file chooses the JACK device"))
        return;

    Process quelto ({ app }, work + "/app.log");
    const bool shown = waitFor ([&] { return windowShown (work + "/xdotool.log") || ! quelto.running(); }, 60000) && quelto.running();
    if (! check (shown, "the application starts and shows its window"))
        return showLog ("app", quelto.log);
    sleepMs (1000);
    const auto maps = readFile ("/proc/" + std::to_string (quelto.pid) + "/maps");
    check (quelto.running() && ! maps.empty() && maps.find ("libjack") == std::string::npos, "it keeps running without loading the JACK library");
    quitWithASlowBrowser (quelto);
    check (readFile (work + "/home/.config/Quelto.settings").find ("deviceType=\"JACK\"") != std::string::npos,
           "its settings still choose JACK, for the next start where JACK is there");
}

// Private mounts and process numbers; without the right to make them as root, as a user namespace's root.
bool enterNamespaces()
{
    const auto uid = getuid(), gid = getgid();
    if (unshare (CLONE_NEWNS | CLONE_NEWPID) != 0)
    {
        if (unshare (CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID) != 0)
            return false;
        writeFile ("/proc/self/setgroups", "deny");
        if (! writeFile ("/proc/self/uid_map", "0 " + std::to_string (uid) + " 1\n")
            || ! writeFile ("/proc/self/gid_map", "0 " + std::to_string (gid) + " 1\n"))
            return false;
    }
    return mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}
} // namespace

int main (int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc != 3 || (mode != "jack" && mode != "nojack"))
    {
        std::fprintf (stderr, "usage: %s jack|nojack STANDALONE-APP\n", argv[0]);
        return 2;
    }
    if (std::getenv ("DISPLAY") == nullptr)
    {
        std::fprintf (stderr, "no DISPLAY: run this under run_under_xvfb.sh\n");
        return 2;
    }
    const auto app = fs::absolute (argv[2]).string();
    const auto* tmp = std::getenv ("TMPDIR");
    std::string pattern = std::string (tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/quelto-jack-e2e.XXXXXX";
    if (mkdtemp (pattern.data()) == nullptr)
        return 2;
    const auto work = pattern;
    // A server name of its own, so that runs side by side never meet (they also have /dev/shm apart).
    setenv ("JACK_DEFAULT_SERVER", ("quelto-e2e-" + std::to_string (getpid())).c_str(), 1);

    if (! enterNamespaces())
    {
        fs::remove_all (work);
        std::printf ("skipped: no private mount and process namespaces here (%s)\n", std::strerror (errno));
        return 77;
    }

    // The first process of the new namespace: when it ends, every process left in it is ended too.
    const pid_t first = fork();
    if (first == 0)
    {
        // The server's sockets and shared memory, the application's home and the logs: all on
        // file systems that exist only in this namespace.
        const bool mounted = mount ("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, nullptr) == 0
                             && mount ("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0
                             && mount ("tmpfs", work.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, nullptr) == 0;
        if (! check (mounted, "private /dev/shm, /proc and work folder"))
            _exit (1);
        const auto home = work + "/home";
        fs::create_directories (home);
        fs::create_directories (work + "/tmp");
        setenv ("HOME", home.c_str(), 1);
        setenv ("TMPDIR", (work + "/tmp").c_str(), 1);
        setenv ("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        setenv ("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
        setenv ("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);

        if (mode == "jack")
            playThroughJack (app, work);
        else
            startWithoutJack (app, work);
        _exit (failures == 0 ? 0 : 1);
    }

    int status = 1;
    if (first < 0 || waitpid (first, &status, 0) != first)
        status = 1 << 8;
    umount2 (work.c_str(), MNT_DETACH);
    fs::remove_all (work);
    return WIFEXITED (status) ? WEXITSTATUS (status) : 1;
}
