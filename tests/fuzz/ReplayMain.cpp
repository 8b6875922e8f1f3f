#include "FuzzCommon.h"

#include <juce_events/juce_events.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

// Replays files through a fuzz entry function without libFuzzer: fuzz_replay TARGET PATH..., each
// PATH a file or a folder of files. A failing input aborts; its name is printed just before it runs.
// Each file runs twice: first on a new processor (prepared by prepareToPlay itself), then, after all
// of them, on the one processor that served the others before it (prepared from a copy). The fuzzer
// reuses its processor in the same way, so the two results must agree, or a finding would not replay
// as it was found.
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
    qfuzz::digesting = true;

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

    auto run = [&] (const juce::File& file)
    {
        std::printf ("%s %s\n", entry->name, file.getFullPathName().toRawUTF8());
        std::fflush (stdout);
        juce::MemoryBlock bytes;
        file.loadFileAsData (bytes);
        entry->run (static_cast<const uint8_t*> (bytes.getData()), bytes.getSize());
        const auto result = qfuzz::digest();
        qfuzz::inputDone();
        return result;
    };

    std::vector<uint64_t> alone;
    qfuzz::preparedFromCopy = false;
    for (const auto& file : files)
    {
        qfuzz::discardProcessor();
        alone.push_back (run (file));
    }
    qfuzz::preparedFromCopy = true;

    // In reverse order, so that each follows another input than the one it followed in the fuzzer's
    // corpus order, and the first follows the last.
    for (int i = files.size(); --i >= 0;)
        if (const auto after = run (files[i]); after != alone[(size_t) i])
        {
            std::printf ("%s %s: %016" PRIx64 " after other inputs, %016" PRIx64 " on a new processor\n", entry->name,
                         files[i].getFileName().toRawUTF8(), after, alone[(size_t) i]);
            std::fflush (stdout);
            qfuzz::fail ("an input gives another result on the processor that served the inputs before it");
        }

    qfuzz::discardProcessor();
    std::printf ("replayed %d files, each on a new processor and after the others\n", files.size());
    return 0;
}
