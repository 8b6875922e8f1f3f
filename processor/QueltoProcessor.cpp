/*
 * Sets the processor up and takes it down, and keeps the bookkeeping that tells which parameter
 * changed when. The constructor ties each row of the parameter table to its live value and to this
 * listener before a preset is selected and the worker starts. From then on parameterChanged stamps
 * a row with the next stateCounter value, and changedAfter compares that stamp with an earlier
 * count, so that a program change applied late can spare newer settings.
 */
#include "processor/QueltoProcessor.h"

#include "editor/QueltoEditor.h"
#include "processor/JuceHall.h"

#if QUELTO_HAVE_ZITA_CONVOLVER
 #include "processor/dsp/ZitaHall.h"
#endif

QueltoProcessor::QueltoProcessor (std::unique_ptr<quelto::HallReverb> hall)
    : juce::AudioProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      juce::Thread ("Quelto worker"),
      valueTreeState (*this, nullptr, juce::Identifier ("QueltoState"), createLayout (this)),
      roomConvolution (hall != nullptr ? std::move (hall) : makeHall())
{
    const auto& descs = paramDescs();
    for (size_t i = 0; i < descs.size(); ++i)
    {
        // Filled in the order of paramDescs, while raw() is called with the idx constants: the two
        // orders must agree.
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
    // The worker uses this object's members, so it has to end before they are destroyed; it gets
    // up to 4 seconds.
    stopThread (4000);
    for (const auto& row : paramDescs())
        valueTreeState.removeParameterListener (row.id, this);
}

std::unique_ptr<quelto::HallReverb> QueltoProcessor::makeHall()
{
#if QUELTO_HAVE_ZITA_CONVOLVER
    return std::make_unique<quelto::ZitaHall>();
#else
    return std::make_unique<JuceHall>();
#endif
}

const juce::String QueltoProcessor::getName() const { return "Quelto"; }

// The hall's threads live only as long as the session.
void QueltoProcessor::releaseResources() { roomConvolution->release(); }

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
    // The increment returns the new value: with the counter at 7 this change is stamped 8, which
    // is after 7 but not after 8. A parameter without a row still advances the counter.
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
    // The pointer is null for an ID that the value tree does not know; such a parameter reads as
    // 0.
    return value != nullptr ? value->load() : 0.0f;
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new QueltoProcessor(); }
