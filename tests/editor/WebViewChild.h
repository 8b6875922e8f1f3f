#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

// JUCE runs WebKit in a child started with this argument: the program again, or a helper that loads
// the plug-in. Found through /proc: the child of `parent` with it, and its state letter ('Z' once it
// has ended); { 0, 0 } when there is none.
inline std::pair<pid_t, char> webViewChildOf (pid_t parent)
{
    // Read to the end: the files under /proc say they are empty.
    const auto read = [] (const std::filesystem::path& path) {
        std::ifstream in (path);
        return std::string (std::istreambuf_iterator<char> (in), {});
    };
    for (const auto& entry : std::filesystem::directory_iterator ("/proc"))
    {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of ("0123456789") != std::string::npos)
            continue;
        // After the name in brackets: the state, then the parent.
        const auto stat = read (entry.path() / "stat");
        const auto named = stat.rfind (')');
        char state = 0;
        int parentOfEntry = 0;
        if (named == std::string::npos || std::sscanf (stat.c_str() + named + 1, " %c %d", &state, &parentOfEntry) != 2
            || parentOfEntry != (int) parent)
            continue;
        if (read (entry.path() / "cmdline").find ("--juce-gtkwebkitfork-child") != std::string::npos)
            return { (pid_t) std::stoi (name), state };
    }
    return { 0, 0 };
}
