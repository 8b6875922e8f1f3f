/*
 * Asks QueltoEditor::provideResource for a range of request paths and compares each answer with
 * the file of that name in the web folder, by MIME type, size and bytes. Paths that match no page
 * file must yield no resource.
 */
#include "editor/QueltoEditor.h"

#include <gtest/gtest.h>

namespace
{
juce::MemoryBlock webFile (const char* name)
{
    // A file that cannot be read leaves the block empty, which the size check in the test catches.
    juce::MemoryBlock block;
    juce::File (QUELTO_WEB_DIR).getChildFile (name).loadFileAsData (block);
    return block;
}
} // namespace

TEST (ResourceProvider, ServesThePageFilesByTheirLastPathSegment)
{
    struct Case
    {
        const char* path;
        const char* file; // nullptr: nothing served
        const char* mimeType;
    };
    // The query goes before the last segment is taken: in app.js?v=3&x=/y the last slash lies in
    // the query and would otherwise give y. An empty segment means index.html.
    const Case cases[] = {
        { "/", "index.html", "text/html" },
        { "", "index.html", "text/html" },
        { "?v=2", "index.html", "text/html" },
        { "/index.html", "index.html", "text/html" },
        { "/app.js", "app.js", "text/javascript" },
        { "app.js?v=3&x=/y", "app.js", "text/javascript" },
        { "/dsp.js", "dsp.js", "text/javascript" },
        { "/some/folder/dsp.js", "dsp.js", "text/javascript" },
        { "presets.js", "presets.js", "text/javascript" },
        { "/folder/", "index.html", "text/html" },
        { "/presets.json", nullptr, nullptr },
        { "/App.js", nullptr, nullptr },
        { "/app.js.map", nullptr, nullptr },
        { "/favicon.ico", nullptr, nullptr },
        { "/app.js/", "index.html", "text/html" },
    };

    for (const auto& c : cases)
    {
        const auto resource = QueltoEditor::provideResource (c.path);
        if (c.file == nullptr)
        {
            EXPECT_FALSE (resource.has_value()) << c.path;
            continue;
        }

        ASSERT_TRUE (resource.has_value()) << c.path;
        EXPECT_EQ (resource->mimeType, c.mimeType) << c.path;
        const auto expected = webFile (c.file);
        ASSERT_GT (expected.getSize(), 0u) << c.file;
        // Sizes must agree first, or memcmp could read past the shorter block.
        ASSERT_EQ (resource->data.size(), expected.getSize()) << c.path;
        EXPECT_EQ (std::memcmp (resource->data.data(), expected.getData(), expected.getSize()), 0) << c.path;
    }
}
