#include "editor/BrowserPlatform.h"

#if ! JUCE_WINDOWS
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>

 #include <cerrno>
 #include <cstdlib>
#endif

#if JUCE_LINUX || JUCE_BSD
 #include <dlfcn.h>

 #include <cstring>
 #include <string>
 #include <utility>
#endif

namespace
{
constexpr const char* browserDataName = "Quelto WebView2";
}

#if JUCE_WINDOWS
juce::File browserDataFolder()
{
    return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (browserDataName);
}
#else
juce::File privateFolder (const juce::File& base, const juce::String& name)
{
    const int baseFd = open (base.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (baseFd < 0)
        return {};

    if (mkdirat (baseFd, name.toRawUTF8(), 0700) != 0 && errno != EEXIST)
    {
        close (baseFd);
        return {};
    }

    // Opened without following a link, and judged by what was opened, so that nothing can be swapped
    // in between the check and the change of mode.
    const int fd = openat (baseFd, name.toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close (baseFd);
    if (fd < 0)
        return {};

    struct stat info {};
    const bool ours = fstat (fd, &info) == 0 && S_ISDIR (info.st_mode) && info.st_uid == geteuid()
                      && ((info.st_mode & 07777) == 0700 || fchmod (fd, 0700) == 0);
    close (fd);
    return ours ? base.getChildFile (name) : juce::File();
}

namespace
{
juce::File absoluteFromEnvironment (const char* variable)
{
    const char* value = std::getenv (variable);
    return value != nullptr && juce::File::isAbsolutePath (value) ? juce::File (value) : juce::File();
}

// The runtime folder only when it is what it must be: a folder of this user that nobody else can enter.
juce::File userRuntimeFolder()
{
    const auto folder = absoluteFromEnvironment ("XDG_RUNTIME_DIR");
    struct stat info {};
    if (folder == juce::File() || stat (folder.getFullPathName().toRawUTF8(), &info) != 0)
        return {};
    return S_ISDIR (info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0 ? folder : juce::File();
}

bool makeFolders (const juce::File& folder)
{
    if (folder.isDirectory())
        return true;
    if (folder.getParentDirectory() == folder || ! makeFolders (folder.getParentDirectory()))
        return false;
    return mkdir (folder.getFullPathName().toRawUTF8(), 0700) == 0 || errno == EEXIST;
}

juce::File userCacheFolder()
{
    auto folder = absoluteFromEnvironment ("XDG_CACHE_HOME");
    if (folder == juce::File())
        folder = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".cache");
    return makeFolders (folder) ? folder : juce::File();
}
} // namespace

juce::File browserDataFolder()
{
    auto base = userRuntimeFolder();
    if (base == juce::File())
        base = userCacheFolder();
    return base == juce::File() ? juce::File() : privateFolder (base, browserDataName);
}
#endif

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
NativeViewPlacement::NativeViewPlacement (juce::Component& browserToFollow)
    : juce::ComponentMovementWatcher (&browserToFollow), browser (browserToFollow)
{
}

void NativeViewPlacement::componentMovedOrResized (bool wasMoved, bool)
{
    if (wasMoved)
        for (auto* child : browser.getChildren())
            if (auto* view = dynamic_cast<juce::XEmbedComponent*> (child))
                view->updateEmbeddedBounds();
}

void giveKeysToNativeView (juce::Component& browser)
{
    // The view's own focus handler, reached through a pointer to the member as it is protected.
    struct FocusHandler : juce::XEmbedComponent
    {
        using juce::XEmbedComponent::focusGainedWithDirection;
    };

    for (auto* child : browser.getChildren())
        if (auto* view = dynamic_cast<juce::XEmbedComponent*> (child); view != nullptr && view->hasKeyboardFocus (false))
            (view->*&FocusHandler::focusGainedWithDirection) (juce::Component::focusChangedByTabKey, juce::Component::FocusChangeDirection::forward);
}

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
// before GTK starts; the host's environment stays as it is. When the private folder cannot be
// had, WebKit keeps its data where it would anyway, under the product's name.
bool keepBrowserDataInOneFolder()
{
    if (! isBrowserChild())
        return false;

    if (const auto folder = browserDataFolder(); folder != juce::File())
    {
        for (const auto& [variable, name] : { std::pair { "XDG_CACHE_HOME", "cache" }, std::pair { "XDG_DATA_HOME", "data" } })
        {
            // Made here, as some of the libraries that write there do not create a missing parent.
            if (const auto child = privateFolder (folder, name); child != juce::File())
                setenv (variable, child.getFullPathName().toRawUTF8(), 1);
        }
    }

    // The lists that a select opens are GTK's own windows, drawn by the GTK theme whatever the page
    // says; the page is dark, so they are too, unless the user has chosen a theme for GTK here.
    setenv ("GTK_THEME", "Adwaita:dark", 0);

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
