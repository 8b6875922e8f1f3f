#include "FuzzCommon.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstring>

// Replays files through a fuzz entry function without libFuzzer: fuzz_replay TARGET PATH..., each
// PATH a file or a folder of files. A failing input aborts; its name is printed just before it runs.
int main (int argc, char** argv)
{
    struct Entry
    {
        const char* name;
        int (*run) (const uint8_t*, size_t);
    };
    static const Entry entries[] = { { "state", qfuzz::stateBlock },
                                     { "userfile", qfuzz::userFile },
                                     { "page", qfuzz::pageMessages },
                                     { "midi", qfuzz::midiStream } };

    const Entry* entry = nullptr;
    for (const auto& e : entries)
        if (argc > 1 && std::strcmp (argv[1], e.name) == 0)
            entry = &e;
    if (entry == nullptr)
    {
        std::fprintf (stderr, "usage: fuzz_replay state|userfile|page|midi PATH...\n");
        return 2;
    }

    const juce::ScopedJuceInitialiser_GUI juce;
    qfuzz::initialise();

    juce::Array<juce::File> files;
    for (int a = 2; a < argc; ++a)
    {
        const juce::File path (juce::File::getCurrentWorkingDirectory().getChildFile (argv[a]));
        if (path.isDirectory())
            files.addArray (path.findChildFiles (juce::File::findFiles, false));
        else if (path.existsAsFile())
            files.add (path);
    }
    files.sort();

    for (const auto& file : files)
    {
        std::printf ("%s %s\n", entry->name, file.getFullPathName().toRawUTF8());
        std::fflush (stdout);
        juce::MemoryBlock bytes;
        file.loadFileAsData (bytes);
        entry->run (static_cast<const uint8_t*> (bytes.getData()), bytes.getSize());
    }
    std::printf ("replayed %d files\n", files.size());
    return 0;
}
