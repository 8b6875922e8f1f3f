#include "processor/QueltoProcessor.h"

#include <algorithm>

namespace
{
// The hall as the output stage drives it: the processor's convolution over two channel pointers.
class ConvolutionHall final : public quelto::HallReverb
{
public:
    explicit ConvolutionHall (juce::dsp::Convolution& c) : convolution (c) {}

    void reset() noexcept override { convolution.reset(); }

    void process (float* left, float* right, int numSamples) noexcept override
    {
        for (int start = 0; start < numSamples; start += QueltoProcessor::hallCallSize)
        {
            float* channels[] = { left + start, right + start };
            const int count = std::min (numSamples - start, QueltoProcessor::hallCallSize);
            juce::dsp::AudioBlock<float> block (channels, 2, (size_t) count);
            convolution.process (juce::dsp::ProcessContextReplacing<float> (block));
        }
    }

    int responseLength() const noexcept override { return convolution.getCurrentIRSize(); }

private:
    juce::dsp::Convolution& convolution;
};
} // namespace

void QueltoProcessor::prepareBody (double sampleRate)
{
    bodyResonator.configureBody (truncateToInt (raw (idxBody)), sampleRate);
}

void QueltoProcessor::prepareOutputStage (double sampleRate) { outputStage.prepare (sampleRate, raw (idxVol)); }

void QueltoProcessor::updateBody (int body, double rate) noexcept
{
    if (body != bodyResonator.currentBody)
        bodyResonator.configureBody (body, rate);
}

void QueltoProcessor::setOutputTargets (int body) noexcept
{
    outputStage.setTargets (body, raw (idxBodyMix), raw (idxVol), raw (idxMicClose));
}

void QueltoProcessor::runBody (int numSamples) noexcept
{
    std::fill_n (bodyL.begin(), numSamples, 0.0);
    std::fill_n (bodyR.begin(), numSamples, 0.0);
    if (bodyResonator.count > 0)
        bodyResonator.process (voiceL.data(), voiceR.data(), bodyL.data(), bodyR.data(), numSamples);
}

void QueltoProcessor::processOutputSegment (float* outL, float* outR, int start, int numSamples, int& scopePos) noexcept
{
    // Once per block, before the hall runs: a mix the worker has handed over is loaded from here.
    if (start == 0)
        takeWaitingRoomIr();

    const quelto::OutputSegment segment { voiceL.data(),
                                          voiceR.data(),
                                          bodyL.data(),
                                          bodyR.data(),
                                          mixBuffer.getWritePointer (0),
                                          mixBuffer.getWritePointer (1),
                                          roomBuffer.getWritePointer (0),
                                          roomBuffer.getWritePointer (1),
                                          outL != nullptr ? outL + start : nullptr,
                                          outR != nullptr ? outR + start : nullptr,
                                          numSamples };
    ConvolutionHall hall (roomConvolution);
    outputStage.processSegment (segment, hall, { roomActive, roomResetPending, roomWasActive }, scopeRing, scopePos);
}
