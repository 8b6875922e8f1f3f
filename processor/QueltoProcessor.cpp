#include "processor/QueltoProcessor.h"

#include "editor/QueltoEditor.h"

QueltoProcessor::QueltoProcessor()
    : juce::AudioProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      juce::Thread ("Quelto worker"),
      valueTreeState (*this, nullptr, juce::Identifier ("QueltoState"), createLayout (this))
{
    const auto& descs = paramDescs();
    for (size_t i = 0; i < descs.size(); ++i)
    {
        rawParams[i] = valueTreeState.getRawParameterValue (descs[i].id);
        valueTreeState.addParameterListener (descs[i].id, this);
    }

    parseFactoryBank();
    reloadUserPresets();
    selectPreset (0, 0);

    // Last, so that the worker's first pass already sees the selected preset.
    startThread (juce::Thread::Priority::low);
}

QueltoProcessor::~QueltoProcessor()
{
    stopThread (4000);
    for (const auto& row : paramDescs())
        valueTreeState.removeParameterListener (row.id, this);
}

const juce::String QueltoProcessor::getName() const { return "Quelto"; }

void QueltoProcessor::releaseResources() {}

double QueltoProcessor::getTailLengthSeconds() const { return 8.0; }

bool QueltoProcessor::acceptsMidi() const { return true; }

bool QueltoProcessor::producesMidi() const { return false; }

juce::AudioProcessorEditor* QueltoProcessor::createEditor() { return new QueltoEditor (*this); }

bool QueltoProcessor::hasEditor() const { return true; }

void QueltoProcessor::changeProgramName (int, const juce::String&) {}

bool QueltoProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
}

// Runs on whatever thread changed the parameter, possibly the audio thread: atomics only.
void QueltoProcessor::parameterChanged (const juce::String& parameterID, float)
{
    const int count = ++stateCounter;
    const int row = paramRowOf (parameterID);
    if (row >= 0)
        paramChangeCount[row] = count;
}

bool QueltoProcessor::changedAfter (int paramIndex, int count) const noexcept
{
    return isLaterCount (paramChangeCount[paramIndex].load(), count);
}

float QueltoProcessor::raw (int index) const noexcept
{
    const auto* value = rawParams[index];
    return value != nullptr ? value->load() : 0.0f;
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new QueltoProcessor(); }
