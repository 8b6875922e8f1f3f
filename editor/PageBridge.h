#pragma once

#include "editor/OutputSpectrum.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

class QueltoProcessor;

// The editor's side of the page protocol: turns the page's "toPlugin" messages into processor
// calls and builds the "fromPlugin" messages. It emits through a function, so that it runs
// without a browser as well.
class PageBridge
{
public:
    using Emit = std::function<void (const juce::var& message)>;

    PageBridge (QueltoProcessor& processor, Emit emitToPage);

    void handlePageEvent (const juce::var& message);
    void sendState();
    void sendUserList();

    // The editor's timer: a state the page has not seen yet, then the status and spectrum when any of
    // it differs from what the page was last sent.
    void tick();

    QueltoProcessor& processorRef;
    Emit emit;
    bool pageReady = false;
    int32_t seenStateCounter = 0;
    OutputSpectrum spectrum;

private:
    // Everything a tick message is made from.
    struct Status
    {
        int voices = 0, modes = 0;
        OutputSpectrum::Points points;
        float mod = 0.0f, bend = 0.0f;
        bool sustain = false;
        std::array<uint32_t, 4> held {};

        bool operator== (const Status&) const = default;
    };

    void saveUserPreset (const juce::String& name);
    void deleteUserPreset (int index);
    Status readStatus() const;
    static juce::var tickMessage (const Status& status);

    std::optional<Status> sentStatus;
};
