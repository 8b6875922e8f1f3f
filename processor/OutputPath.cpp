#include "processor/QueltoProcessor.h"

#include <algorithm>

// Stand-ins until the body resonator and the output stage exist: the body stays silent and a
// segment's voice sum goes straight to the output channels and the display ring.

void QueltoProcessor::prepareBody (double) {}

void QueltoProcessor::prepareOutputStage (double) {}

void QueltoProcessor::updateBody (int, double) noexcept {}

void QueltoProcessor::setOutputTargets (int) noexcept {}

void QueltoProcessor::runBody (int numSamples) noexcept
{
    std::fill_n (bodyL.begin(), numSamples, 0.0);
    std::fill_n (bodyR.begin(), numSamples, 0.0);
}

void QueltoProcessor::processOutputSegment (float* outL, float* outR, int start, int numSamples, int& scopePos) noexcept
{
    for (int i = 0; i < numSamples; ++i)
    {
        const double left = voiceL[(size_t) i];
        const double right = voiceR[(size_t) i];
        if (outL != nullptr)
            outL[start + i] = (float) left;
        if (outR != nullptr)
            outR[start + i] = (float) right;
        scopeRing[scopePos].store ((float) ((left + right) * 0.5), std::memory_order_relaxed);
        scopePos = (scopePos + 1) % scopeSize;
    }
}
