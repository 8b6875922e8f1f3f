#include "editor/BrowserPlatform.h"

#if JUCE_LINUX || JUCE_BSD
 #include <dlfcn.h>
 #include <fcntl.h>
 #include <unistd.h>

 #include <cstdlib>
 #include <cstring>
 #include <string>
 #include <utility>
#endif

juce::File browserDataFolder()
{
    return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("Quelto WebView2");
}

juce::WebBrowserComponent::Options platformBrowserOptions()
{
    using Options = juce::WebBrowserComponent::Options;

   #if JUCE_WINDOWS
    return Options{}
        .withBackend (Options::Backend::webview2)
        .withWinWebView2Options (Options::WinWebView2{}
                                     .withUserDataFolder (browserDataFolder())
                                     .withBackgroundColour (juce::Colour (pageBackgroundColour)));
   #else
    // WebKit takes no data folder from the options; the browser's process sets it itself (below).
    return Options{};
   #endif
}

#if JUCE_LINUX || JUCE_BSD
namespace
{
// JUCE runs WebKit in a child process: the application started again with this argument, or,
// for a plug-in, a helper in the temporary folder that loads the plug-in's library.
constexpr const char* browserChildArgument = "--juce-gtkwebkitfork-child";

bool isBrowserChild()
{
    const int fd = open ("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;

    std::string cmdline;
    char chunk[4096];
    for (ssize_t n; (n = read (fd, chunk, sizeof (chunk))) > 0;)
        cmdline.append (chunk, (size_t) n);
    close (fd);

    // The arguments, each ended by a zero byte.
    for (size_t start = 0; start < cmdline.size(); start += std::strlen (cmdline.c_str() + start) + 1)
        if (std::strcmp (cmdline.c_str() + start, browserChildArgument) == 0)
            return true;

    return false;
}

// WebKit keeps its data under the user's cache and data folders, in a folder named after the
// program, and for a plug-in that is the helper's random file name: every editor opened would
// leave two more folders in the home folder. Only the browser's own process is changed here,
// before GTK starts; the host's environment stays as it is.
bool keepBrowserDataInOneFolder()
{
    if (! isBrowserChild())
        return false;

    const auto folder = browserDataFolder();
    for (const auto& [variable, name] : { std::pair { "XDG_CACHE_HOME", "cache" }, std::pair { "XDG_DATA_HOME", "data" } })
    {
        // Made here, as some of the libraries that write there do not create a missing parent.
        const auto child = folder.getChildFile (name);
        child.createDirectory();
        setenv (variable, child.getFullPathName().toRawUTF8(), 1);
    }

    // GLib is the one WebKit loads later, so the name set here is the one it sees.
    if (auto* glib = dlopen ("libglib-2.0.so.0", RTLD_LAZY | RTLD_GLOBAL))
        if (auto* setProgramName = reinterpret_cast<void (*) (const char*)> (dlsym (glib, "g_set_prgname")))
            setProgramName ("Quelto");

    return true;
}

// Runs when the program starts or the plug-in's library is loaded, before JUCE hands over to GTK.
[[maybe_unused]] const bool browserChildPrepared = keepBrowserDataInOneFolder();
} // namespace
#endif
