#include "processor/QueltoProcessor.h"

// Stand-ins until the factory presets become host programs and the state is saved: one program,
// and an empty state that restores nothing.

int QueltoProcessor::getNumPrograms() { return 1; }

int QueltoProcessor::getCurrentProgram() { return 0; }

void QueltoProcessor::setCurrentProgram (int) {}

const juce::String QueltoProcessor::getProgramName (int) { return "Default"; }

void QueltoProcessor::getStateInformation (juce::MemoryBlock& destData) { destData.reset(); }

void QueltoProcessor::setStateInformation (const void*, int) {}
