/*
 * Carries note events from the editor to the audio thread through a fixed queue, which
 * processBlock empties before it renders.
 */
#include "processor/QueltoProcessor.h"

namespace
{
// A full queue drops the event: the writer never waits for the audio thread.
void push (juce::AbstractFifo& fifo, UiEvent* slots, const UiEvent& e)
{
    const auto scope = fifo.write (1);
    if (scope.blockSize1 > 0)
        slots[scope.startIndex1] = e;
}
} // namespace

void QueltoProcessor::queueNote (int note, float velocity) { push (uiFifo, uiEvents, { 0, note, velocity }); }

void QueltoProcessor::queueAllNotesOff() { push (uiFifo, uiEvents, { 1, 0, 0.0f }); }

void QueltoProcessor::handleUiEvent (const UiEvent& e) noexcept
{
    // Type 1 releases everything and ignores note and velocity; otherwise a velocity of 0 means
    // note-off.
    if (e.type == 1)
        synth.allNotesOff();
    else if (e.velocity > 0.0f)
        synth.noteOn (e.note, (double) e.velocity);
    else
        synth.noteOff (e.note);
}

void QueltoProcessor::drainUiEvents() noexcept
{
    // Only events ready at this moment are taken; later ones wait for the next block.
    const auto scope = uiFifo.read (uiFifo.getNumReady());
    scope.forEach ([this] (int index) { handleUiEvent (uiEvents[index]); });
}
