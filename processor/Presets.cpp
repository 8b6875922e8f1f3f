#include "processor/QueltoProcessor.h"

// Stand-ins until the factory bank, the user presets and the preset values exist: the lists stay
// empty, selecting changes nothing and the parameters keep their table defaults.

void QueltoProcessor::parseFactoryBank() {}

void QueltoProcessor::reloadUserPresets() { userPresets.clear(); }

void QueltoProcessor::saveUserPresets() {}

void QueltoProcessor::selectPreset (int, int) {}

juce::var QueltoProcessor::paramsObject() const { return {}; }

void QueltoProcessor::setParam (const juce::String&, const juce::var&) {}

void QueltoProcessor::applyPresetParams (const juce::var&) {}
