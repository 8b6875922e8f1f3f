#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

class QueltoProcessor;

enum ParamKind : int32_t
{
    floatParam = 0,
    choiceParam = 1,
    intParam = 2,
    shapeParam = 3
};

// One parameter: everything the layout, the presets and the page need to know about it.
struct ParamDesc
{
    const char* id;
    const char* name;
    int32_t kind;
    float min;
    float max;
    float def;
    bool logRange;
    std::vector<juce::String> choiceIds;
    std::vector<juce::String> choiceNames;
    bool numericChoice;
};

// Row numbers of paramDescs, which are also the host's parameter indices and the rawParams slots.
enum ParamIndex : int
{
    idxShape,
    idxA,
    idxStretch,
    idxWarp,
    idxOct,
    idxExc,
    idxHard,
    idxSwell,
    idxPos,
    idxPick,
    idxMicClose,
    idxMic2m,
    idxMicAud,
    idxMicAmb,
    idxRoom,
    idxRoomDamp,
    idxDecay,
    idxHf,
    idxBright,
    idxGrain,
    idxRelease,
    idxGlide,
    idxBody,
    idxBodyMix,
    idxWidth,
    idxVol,
    idxMod,
    idxBendRange,
    idxBendMode,
    idxPedal,
    numParams
};

const std::vector<ParamDesc>& paramDescs();
// The row of a parameter id, -1 for none.
int paramRowOf (const juce::String& id) noexcept;

std::vector<juce::String> shapeChoiceIds();
std::vector<juce::String> shapeChoiceNames();
std::vector<juce::String> bodyChoiceIds();
std::vector<juce::String> bodyChoiceNames();

float logRangeFrom0To1 (float rangeStart, float rangeEnd, float normalised);
float logRangeTo0To1 (float rangeStart, float rangeEnd, float value);

using ValueToText = std::function<juce::String (float value, int maximumLength)>;

// The text the host shows for a floatParam row's plain value.
ValueToText formatParamValue (const juce::String& id);
// The text of "A": the value in the units of the processor's current shape.
ValueToText formatShapeParam (const QueltoProcessor* processor);

// A parameter value as an index: truncated toward zero, with NaN and overflow kept in range.
inline int truncateToInt (double value) noexcept
{
    if (std::isnan (value))
        return 0;
    return (int) juce::jlimit (-2147483648.0, 2147483647.0, value);
}
