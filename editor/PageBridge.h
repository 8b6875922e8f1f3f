#pragma once

#include "editor/OutputSpectrum.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>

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

    // The editor's timer: a state the page has not seen yet, then the status and spectrum.
    void tick();

    QueltoProcessor& processorRef;
    Emit emit;
    bool pageReady = false;
    int32_t seenStateCounter = 0;
    OutputSpectrum spectrum;

private:
    void saveUserPreset (const juce::String& name);
    void deleteUserPreset (int index);
    juce::var tickMessage() const;
};
