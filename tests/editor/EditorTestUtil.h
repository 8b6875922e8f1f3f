#pragma once

#include "editor/PageBridge.h"
#include "processor/QueltoProcessor.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace etest
{
// A processor and a bridge whose messages are kept as the page would receive them: serialised
// when emitted, then parsed again.
class PageFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        presetFile().deleteFile();
        processor = std::make_unique<QueltoProcessor>();
        bridge = std::make_unique<PageBridge> (*processor, [this] (const juce::var& m) { sent.push_back (juce::JSON::parse (juce::JSON::toString (m))); });
    }

    void TearDown() override
    {
        bridge.reset();
        processor.reset();
        presetFile().deleteFile();
    }

    static juce::File presetFile()
    {
        return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("Quelto/UserPresets.json");
    }

    void page (const juce::String& json) { bridge->handlePageEvent (juce::JSON::parse (json)); }

    // The names of the messages sent since the last call, in order.
    std::vector<juce::String> takeSent()
    {
        std::vector<juce::String> names;
        for (const auto& m : sent)
            names.push_back (m["t"].toString());
        last = sent;
        sent.clear();
        return names;
    }

    // The last message of that name among those taken.
    juce::var taken (const juce::String& name) const
    {
        for (auto it = last.rbegin(); it != last.rend(); ++it)
            if ((*it)["t"].toString() == name)
                return *it;
        return {};
    }

    static std::vector<juce::String> keysOf (const juce::var& m)
    {
        std::vector<juce::String> keys;
        if (const auto* object = m.getDynamicObject())
            for (const auto& property : object->getProperties())
                keys.push_back (property.name.toString());
        return keys;
    }

    juce::var param (const juce::String& id) const { return processor->paramsObject()[juce::Identifier (id)]; }

    int factoryCount() const { return (int) processor->factoryMaterials.size(); }

    std::unique_ptr<QueltoProcessor> processor;
    std::unique_ptr<PageBridge> bridge;
    std::vector<juce::var> sent, last;
};

using Names = std::vector<juce::String>;
} // namespace etest
