#include "processor/dsp/ModalSynth.h"

namespace quelto
{

void ModalSynth::prepare (double newSampleRate) noexcept
{
    sampleRate = newSampleRate;
    for (auto& v : voices)
        v = Voice {};
}

void ModalSynth::adoptTemplate (const ModeTemplate& t) noexcept
{
    activeTemplate = t;
    templatePresent = true;
    ++templateGeneration;
}

void ModalSynth::noteOn (int, double) noexcept {}
void ModalSynth::noteOff (int) noexcept {}
void ModalSynth::setSustain (bool down) noexcept { sustain = down; }
void ModalSynth::setPitchBend (double b) noexcept { bend = b; }
void ModalSynth::setModWheel (double w) noexcept { wheel = w; }

void ModalSynth::allNotesOff() noexcept
{
    for (auto& v : voices)
    {
        v.active = false;
        v.modeCount = 0;
    }
}

void ModalSynth::renderChunk (double* left, double* right, int count) noexcept
{
    for (int k = 0; k < count; ++k)
        left[k] = right[k] = 0.0;
    renderedVoices = 0;
    renderedModes = 0;
}

ModalSynth::Voice& ModalSynth::allocVoice() noexcept { return voices[0]; }
void ModalSynth::setupExciter (Voice&, double) noexcept {}
void ModalSynth::setGains (Voice&, double) noexcept {}
void ModalSynth::release (Voice&) noexcept {}
void ModalSynth::renderVoice (Voice&, double*, double*, int) noexcept {}
bool ModalSynth::fillExciter (Voice&, int) noexcept { return false; }
void ModalSynth::resonate (Voice&, const double*, bool, double*, double*, int) noexcept {}
void ModalSynth::resonatePlain (Voice&, const double*, bool, double*, double*, int) noexcept {}

} // namespace quelto
