#include "FuzzCommon.h"

#include "editor/PageBridge.h"

#include <set>

// The shared user-preset file with any content, read by a new processor as it starts. Whatever it
// holds, selecting its presets is safe, and saving keeps every entry that was read.
namespace qfuzz
{
namespace
{
juce::String listText (const QueltoProcessor& p) { return juce::JSON::toString (juce::var (p.userPresets), true); }

void selectEach (QueltoProcessor& p)
{
    const int userBank = (int) p.factoryMaterials.size();
    const int count = p.userPresets.size();
    for (int i : std::set<int> { -1, 0, 1, 2, 3, 4, 5, 6, 7, count - 1, count })
    {
        const int counter = p.stateCounter;
        noThrow ([&] { p.selectPreset (userBank, i); });
        const bool exists = i >= 0 && i < count;
        check ((p.stateCounter != counter) == exists, "selecting a user preset moved the counter wrongly");
        if (exists)
        {
            check (p.currentMaterial == userBank && p.currentPreset == i, "a selected user preset is not current");
            checkParameters (p);
        }
    }
}
} // namespace

int userFile (const uint8_t* data, size_t size)
{
    static const auto saveMessage = juce::JSON::parse (R"({"t":"saveUser","name":"Fuzz"})");

    check (userPresetFile().replaceWithData (data, size), "the user-preset file could not be written");

    auto& p = freshProcessor();
    p.reloadUserPresets();
    const auto read = listText (p);
    record (read);
    const int count = p.userPresets.size();

    selectEach (p);

    // A sound saved from the page joins those in the file, and deleting it saves the others as they
    // were read.
    auto& bridge = freshBridge ([] (const juce::var&) {});
    noThrow ([&] { bridge.handlePageEvent (saveMessage); });
    p.reloadUserPresets();
    check (p.userPresets.size() == count + 1, "a saved sound is missing from the file");
    noThrow ([&] { bridge.handlePageEvent (juce::JSON::parse ("{\"t\":\"delUser\",\"i\":" + juce::String (count) + "}")); });
    p.reloadUserPresets();
    check (listText (p) == read, "saving the user presets changed or lost some of them");

    checkStateReadable (p);
    return 0;
}
} // namespace qfuzz
