#include "processor/QueltoProcessor.h"

#include <algorithm>
#include <cmath>

bool QueltoProcessor::sameTemplateParams (const quelto::TemplateParams& a, const quelto::TemplateParams& b,
                                          bool nanMatchesNan) noexcept
{
    const auto same = [nanMatchesNan] (double x, double y) {
        return juce::exactlyEqual (x, y) || (nanMatchesNan && std::isnan (x) && std::isnan (y));
    };
    return a.shape == b.shape && same (a.A, b.A) && same (a.stretch, b.stretch) && same (a.warp, b.warp)
           && same (a.bright, b.bright) && same (a.pos, b.pos) && same (a.pick, b.pick);
}

void QueltoProcessor::run()
{
    while (! threadShouldExit())
    {
        wait (10);
        if (! workerPass())
            return;
    }
}

bool QueltoProcessor::workerPass()
{
    const double rate = workerSampleRate.load();
    const auto received = programChangesReceived.load();
    applyPendingProgram();
    programChangesApplied = received;
    updateTemplate();
    const bool goOn = roomStep (rate);
    hallSettledRate = hallCompleteFor (rate) ? rate : 0.0;
    ++workerPasses;
    return goOn;
}

// Only the latest program change since the last pass is applied. Parameters set after it arrived
// (by the host, the page or a restored state) keep their values: the program came first.
void QueltoProcessor::applyPendingProgram()
{
    // The stamp first: a change arriving between the two exchanges is applied with an older stamp
    // or none, and arrived too late for anything to have been set after it.
    const auto stamp = pendingProgramStamp.exchange (noProgramStamp);
    const int program = pendingProgram.exchange (-1);
    if (program < 0)
        return;
    const int count = std::max (1, getNumPrograms());

    const juce::ScopedLock lock (presetLock);
    if (stamp == noProgramStamp)
    {
        setCurrentProgram (program % count);
        return;
    }
    const int arrival = (int) stamp;
    if (isLaterCount (stateRestoreCount.load(), arrival))
        return;
    selectProgram (program % count, arrival);
}

quelto::TemplateParams QueltoProcessor::templateSnapshot() const noexcept
{
    quelto::TemplateParams s;
    s.shape = truncateToInt (raw (idxShape));

    const int row = (s.shape >= 0 && s.shape < quelto::numShapes) ? s.shape : 0;
    const auto& info = quelto::shapeTable[row];
    s.A = info.min + (info.max - info.min) * (double) raw (idxA);
    if (! quelto::isContinuousShape (row))
        s.A = std::floor (s.A + 0.5);

    s.stretch = raw (idxStretch);
    s.warp = raw (idxWarp);
    s.bright = raw (idxBright);
    s.pos = raw (idxPos);
    s.pick = raw (idxPick);
    return s;
}

void QueltoProcessor::updateTemplate()
{
    const auto snapshot = templateSnapshot();
    if (lastTemplateValid && sameTemplateParams (snapshot, lastTemplateParams, false))
        return;

    // Built outside the lock: the audio thread's single try must almost always find it free.
    const auto built = shapeLibrary.buildTemplate (snapshot);
    {
        const juce::SpinLock::ScopedLockType lock (templateLock);
        pendingTemplate = built;
        pendingTemplateParams = snapshot;
        templateReady = true;
    }

    lastTemplateParams = snapshot;
    lastTemplateValid = true;
}
