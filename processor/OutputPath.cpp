/*
 * Connects the voices' output to the body resonator and the output stage. The prepare methods run
 * from prepareToPlay; in each block updateBody and setOutputTargets come first, then runBody and
 * processOutputSegment for each segment, in that order, because the output stage takes the buffers
 * that runBody fills.
 */
#include "processor/QueltoProcessor.h"

#include <algorithm>

void QueltoProcessor::prepareBody (double sampleRate)
{
    bodyResonator.configureBody (truncateToInt (raw (idxBody)), sampleRate);
}

void QueltoProcessor::prepareOutputStage (double sampleRate) { outputStage.prepare (sampleRate, raw (idxVol)); }

void QueltoProcessor::updateBody (int body, double rate) noexcept
{
    // Only a changed body is configured again. A new sample rate alone goes unnoticed here and is
    // handled by prepareBody.
    if (body != bodyResonator.currentBody)
        bodyResonator.configureBody (body, rate);
}

void QueltoProcessor::setOutputTargets (int body) noexcept
{
    outputStage.setTargets (body, raw (idxBodyMix), raw (idxVol), raw (idxMicClose));
}

void QueltoProcessor::runBody (int numSamples) noexcept
{
    // Cleared even when the body has no resonators, or the output stage would get the previous
    // segment's samples.
    std::fill_n (bodyL.begin(), numSamples, 0.0);
    std::fill_n (bodyR.begin(), numSamples, 0.0);
    if (bodyResonator.count > 0)
        bodyResonator.process (voiceL.data(), voiceR.data(), bodyL.data(), bodyR.data(), numSamples);
}

void QueltoProcessor::processOutputSegment (float* outL, float* outR, int start, int numSamples, int& scopePos) noexcept
{
    // The scratch buffers start anew with each segment; only the host's pointers move on by start.
    // A missing channel stays null instead of becoming an offset from null.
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
    outputStage.processSegment (segment, *roomConvolution, { roomActive, roomResetPending, roomWasActive }, scopeRing, scopePos);
}
