/*
 * Checks privateFolder and browserDataFolder against real folders, links, owners and modes on
 * disk. The first test plants something at the wanted path, records it with entryAt, makes the
 * call and compares the records, so a refusal must also leave the disk unchanged. The second
 * steers the choice between runtime and cache folder through environment variables, and its steps
 * build on one another's folders. ScopedEnvironment puts the variables back and TempFolder removes
 * what was planted. The steps that give a folder to another owner run only as root.
 */
#include "editor/BrowserPlatform.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>

namespace
{
// chown takes a bare number, so no account with this id has to exist.
constexpr uid_t otherOwner = 54321;

struct Entry
{
    bool exists = false, link = false;
    uid_t owner = 0;
    mode_t mode = 0;
    juce::StringArray children;

    // Compares the children too, so one comparison shows a changed owner, mode or content.
    bool operator== (const Entry&) const = default;
};

// What lies at a path, without following a link, and what a folder there holds.
Entry entryAt (const juce::File& f)
{
    struct stat info {};
    // lstat describes a link itself, where stat would describe its target. A missing path gives
    // the default Entry, so two missing paths compare equal.
    if (lstat (f.getFullPathName().toRawUTF8(), &info) != 0)
        return {};
    // The mask keeps the permission, set-id and sticky bits and drops the file type, so a plain
    // 0700 can be compared.
    Entry e { true, S_ISLNK (info.st_mode), info.st_uid, (mode_t) (info.st_mode & 07777), {} };
    if (S_ISDIR (info.st_mode))
        for (const auto& child : f.findChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, false))
            e.children.add (child.getFileName());
    // Folder order is not fixed, so the names are sorted before two entries are compared.
    e.children.sort (false);
    return e;
}

class TempFolder
{
public:
    TempFolder() : folder (juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("quelto-private-" + juce::Uuid().toString()))
    {
        folder.createDirectory();
    }
    // false keeps the deletion from following links, so a planted link goes without its target
    // being emptied through it.
    ~TempFolder() { folder.deleteRecursively (false); }

    juce::File folder;
};

// Sets an environment variable for one scope; nullptr removes it.
class ScopedEnvironment
{
public:
    ScopedEnvironment (const char* name, const char* value) : variable (name)
    {
        // The old value is copied because a later setenv may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv (name))
            previous = juce::String (old);
        set (value);
    }
    ~ScopedEnvironment() { set (previous ? previous->toRawUTF8() : nullptr); }

private:
    void set (const char* value) const
    {
        if (value != nullptr)
            setenv (variable, value, 1);
        else
            unsetenv (variable);
    }

    // Only the pointer is kept, so the name must outlive this object; the tests pass literals.
    const char* variable;
    // Empty means the variable was unset, which differs from set to an empty text: the first is
    // removed again, the second restored.
    std::optional<juce::String> previous;
};
} // namespace

TEST (BrowserPlatform, PrivateFolderIsMadeForThisUserAloneAndRefusesWhatOthersPlanted)
{
    struct Case
    {
        const char* what;
        std::function<void (const juce::File& at, const juce::File& elsewhere)> plant;
        bool accepted;
        bool needsRoot = false; // only root can give a folder away
    };
    const Case cases[] = {
        { "missing: made", [] (const juce::File&, const juce::File&) {}, true },
        { "this user's own, open to others: kept and closed",
          [] (const juce::File& at, const juce::File&) {
              at.createDirectory();
              at.getChildFile ("kept").create();
              // chmod sets the exact mode, where a mode given at creation would be cut by the
              // umask.
              chmod (at.getFullPathName().toRawUTF8(), 0777);
          },
          true },
        { "a link to a folder", [] (const juce::File& at, const juce::File& elsewhere) { elsewhere.createDirectory(); elsewhere.createSymbolicLink (at, false); }, false },
        { "a link to nothing", [] (const juce::File& at, const juce::File& elsewhere) { elsewhere.createSymbolicLink (at, false); }, false },
        { "a file", [] (const juce::File& at, const juce::File&) { at.replaceWithText ("x"); }, false },
        { "a folder of another owner",
          [] (const juce::File& at, const juce::File&) {
              at.createDirectory();
              at.getChildFile ("theirs").create();
              chmod (at.getFullPathName().toRawUTF8(), 0777);
              // A failed ASSERT leaves only this lambda, not the test around it.
              ASSERT_EQ (chown (at.getFullPathName().toRawUTF8(), otherOwner, otherOwner), 0);
          },
          false, true },
    };

    for (const auto& c : cases)
    {
        if (c.needsRoot && geteuid() != 0)
            continue;

        TempFolder temp;
        const auto at = temp.folder.getChildFile ("Quelto WebView2");
        const auto elsewhere = temp.folder.getChildFile ("elsewhere");
        c.plant (at, elsewhere);
        // Taken after planting and before the call. For the link to nothing, targetBefore records
        // a missing path, so a folder made through the link would show.
        const auto before = entryAt (at), targetBefore = entryAt (elsewhere);

        const auto folder = privateFolder (temp.folder, "Quelto WebView2");

        if (c.accepted)
        {
            EXPECT_EQ (folder, at) << c.what;
            const auto now = entryAt (at);
            EXPECT_TRUE (now.exists && ! now.link) << c.what;
            EXPECT_EQ (now.owner, geteuid()) << c.what;
            EXPECT_EQ (now.mode, (mode_t) 0700) << c.what;
            if (before.exists)
            {
                EXPECT_EQ (now.children, before.children) << c.what;
            }
        }
        else
        {
            EXPECT_EQ (folder, juce::File()) << c.what;
            EXPECT_EQ (entryAt (at), before) << c.what << ": left as it was";
            EXPECT_EQ (entryAt (elsewhere), targetBefore) << c.what << ": nothing written where it leads";
        }
    }

    EXPECT_EQ (privateFolder (juce::File ("/nonexistent-quelto-base"), "Quelto WebView2"), juce::File()) << "no base folder";
}

TEST (BrowserPlatform, DataFolderIsInTheRuntimeFolderWhenThatIsPrivateElseInTheCacheFolder)
{
    TempFolder temp;
    const auto runtime = temp.folder.getChildFile ("run");
    const auto cache = temp.folder.getChildFile ("cache");
    runtime.createDirectory();
    // Set outright, as the mode that createDirectory leaves depends on the umask.
    chmod (runtime.getFullPathName().toRawUTF8(), 0700);
    const auto inRuntime = runtime.getChildFile ("Quelto WebView2");
    const auto inCache = cache.getChildFile ("Quelto WebView2");

    // Holds for all the blocks below. The cache folder does not exist yet, which lets the first
    // check show that it stays untouched.
    const ScopedEnvironment cacheHome ("XDG_CACHE_HOME", cache.getFullPathName().toRawUTF8());
    {
        const ScopedEnvironment runtimeDir ("XDG_RUNTIME_DIR", runtime.getFullPathName().toRawUTF8());
        EXPECT_EQ (browserDataFolder(), inRuntime);
        EXPECT_EQ (entryAt (inRuntime).mode, (mode_t) 0700);
        EXPECT_FALSE (cache.exists()) << "the cache folder is not touched";

        chmod (runtime.getFullPathName().toRawUTF8(), 0755);
        EXPECT_EQ (browserDataFolder(), inCache) << "a runtime folder that others can enter is not used";
        EXPECT_EQ (entryAt (inCache).mode, (mode_t) 0700);
        // Back to 0700, so that in the next step the owner alone can be the reason for a refusal.
        chmod (runtime.getFullPathName().toRawUTF8(), 0700);

        if (geteuid() == 0)
        {
            ASSERT_EQ (chown (runtime.getFullPathName().toRawUTF8(), otherOwner, otherOwner), 0);
            EXPECT_EQ (browserDataFolder(), inCache) << "nor one of another owner";
            ASSERT_EQ (chown (runtime.getFullPathName().toRawUTF8(), 0, 0), 0);
        }
    }
    {
        const ScopedEnvironment runtimeDir ("XDG_RUNTIME_DIR", "relative/run");
        // A relative path counts as no runtime folder, and the cache folder is used.
        EXPECT_EQ (browserDataFolder(), inCache);
    }
    {
        const ScopedEnvironment runtimeDir ("XDG_RUNTIME_DIR", nullptr);
        // Earlier calls made this folder; removing it lets the next one show that it is made
        // again, with mode 0700.
        cache.deleteRecursively();
        EXPECT_EQ (browserDataFolder(), inCache) << "a missing cache folder is made";
        EXPECT_EQ (entryAt (cache).mode, (mode_t) 0700);

        // Destroyed before cacheHome, so the variable goes back to the temporary path first and
        // then to its value from before the test.
        const ScopedEnvironment noCacheHome ("XDG_CACHE_HOME", nullptr);
        EXPECT_EQ (browserDataFolder(), juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".cache/Quelto WebView2"));
    }
}
