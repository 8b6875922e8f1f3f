#include "processor/QueltoProcessor.h"

#include <utility>

namespace
{
// The material that holds a flat program index, and the index within it; material -1 past the end.
// A negative index lands in the first material with a negative preset, which selects nothing.
std::pair<int, int> locateProgram (const std::vector<FactoryMaterial>& materials, int index)
{
    int remaining = index;
    for (size_t k = 0; k < materials.size(); ++k)
    {
        const int count = materials[k].presets.size();
        if (count > remaining)
            return { (int) k, remaining };
        remaining -= count;
    }
    return { -1, 0 };
}
} // namespace

int QueltoProcessor::getNumPrograms()
{
    int total = 0;
    for (const auto& material : factoryMaterials)
        total += material.presets.size();
    // The worker takes MIDI program numbers modulo this count.
    return juce::jmax (1, total);
}

int QueltoProcessor::getCurrentProgram()
{
    const int material = currentMaterial.load();
    if (material < 0 || material >= (int) factoryMaterials.size())
        return 0;

    int index = 0;
    for (int k = 0; k < material; ++k)
        index += factoryMaterials[(size_t) k].presets.size();
    return index + currentPreset.load();
}

void QueltoProcessor::setCurrentProgram (int index)
{
    const auto [material, preset] = locateProgram (factoryMaterials, index);
    if (material >= 0)
        selectPreset (material, preset);
}

const juce::String QueltoProcessor::getProgramName (int index)
{
    const auto [material, preset] = locateProgram (factoryMaterials, index);
    if (material < 0 || preset < 0)
        return {};

    const auto& m = factoryMaterials[(size_t) material];
    return m.name + ": " + m.presets.getReference (preset).getProperty ("name", {}).toString();
}

void QueltoProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const auto xml = valueTreeState.copyState().createXml();
    if (xml == nullptr)
        return;

    xml->setAttribute ("mat", currentMaterial.load());
    xml->setAttribute ("pre", currentPreset.load());
    xml->setAttribute ("adv", advanced.load() ? 1 : 0);
    copyXmlToBinary (*xml, destData);
}

void QueltoProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto xml = getXmlFromBinary (data, sizeInBytes);
    if (xml == nullptr || ! xml->hasTagName (valueTreeState.state.getType().toString()))
        return;

    valueTreeState.replaceState (juce::ValueTree::fromXml (*xml));
    currentMaterial = xml->getIntAttribute ("mat", 0);
    currentPreset = xml->getIntAttribute ("pre", 0);
    advanced = xml->getIntAttribute ("adv", 0) != 0;
    ++stateCounter;
}
