/*
 * Renders the host's audio and turns MIDI into calls on the synth. Each block takes over the
 * parameters, a waiting template, the body and the queued editor events, in that order, then runs
 * segments of at most blockSize samples through voices, body and output stage, and finally
 * publishes the display values. prepareToPlay has to come first, since it sizes the scratch
 * buffers and sets the rate.
 */
#include "processor/QueltoProcessor.h"
#include "processor/SegmentWalk.h"

#include <algorithm>
#include <cmath>

void QueltoProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    // Longer blocks than announced are split to this size in processBlock, so the scratch buffers
    // below never have to grow on the audio thread.
    blockSize = std::max (minBlockSize, maximumExpectedSamplesPerBlock);

    for (auto* scratch : { &voiceL, &voiceR, &bodyL, &bodyR })
        scratch->assign ((size_t) blockSize, 0.0);
    mixBuffer.setSize (2, blockSize);
    roomBuffer.setSize (2, blockSize);

    synth.prepare (sampleRate);
    prepareBody (sampleRate);
    prepareOutputStage (sampleRate);
    roomConvolution->prepare (sampleRate, blockSize);
    roomWasActive = false;
    offlineWaitGaveUp = false;
    // With workerPasses at 7, trust starts at 9: pass 8 may already be under way with the old
    // settings.
    offlineTrustedPasses = workerPasses.load() + 2;

    // The wake-up brings a new rate to the room synthesis without waiting for the next pass.
    workerSampleRate = sampleRate;
    notify();
}

void QueltoProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;

    const int numSamples = buffer.getNumSamples();
    buffer.clear();

    const double rate = workerSampleRate.load();
    // The buffer is already cleared, so the host gets silence. A blockSize of 0 would also keep
    // the segment loop from advancing.
    if (rate <= 0.0 || blockSize <= 0)
        return;

    if (isNonRealtime())
        awaitWorkerOffline (rate);
    roomConvolution->setOffline (isNonRealtime());

    fillBlockParams();
    adoptWaitingTemplate();
    // Read once, so that the resonator and the output targets agree on the body even if the host
    // moves the parameter in between.
    const int body = truncateToInt (raw (idxBody));
    updateBody (body, rate);
    drainUiEvents();
    setOutputTargets (body);

    float* outL = buffer.getNumChannels() > 0 ? buffer.getWritePointer (0) : nullptr;
    float* outR = buffer.getNumChannels() > 1 ? buffer.getWritePointer (1) : nullptr;
    int scopePos = scopeWritePos.load();

    // With a blockSize of 512, a block of 1200 samples runs as 512, 512 and 176.
    for (int start = 0; start < numSamples; start += blockSize)
    {
        const int length = std::min (numSamples - start, blockSize);
        // Render offsets count from the segment's start, because the voice buffers hold one
        // segment and runBody reads them from index 0.
        walkSegment (
            midi, start, length, quelto::ModalSynth::maxChunk,
            [this] (int offset, int count) { synth.renderChunk (voiceL.data() + offset, voiceR.data() + offset, count); },
            [this] (const juce::MidiMessageMetadata& m) { handleMidiEvent (m.data, m.numBytes); });
        runBody (length);
        processOutputSegment (outL, outR, start, length, scopePos);
    }

    publishDisplay (scopePos);
}

void QueltoProcessor::fillBlockParams() noexcept
{
    // In semitones, in the order of the choices in the "bendRange" row: index 1, the default,
    // gives 2. The two lists must change together.
    static constexpr double bendRanges[] = { 1, 2, 3, 5, 7, 12, 24 };

    auto& p = synth.blockParams;
    p.octave = std::round ((double) raw (idxOct));
    p.decay = raw (idxDecay);
    p.hf = raw (idxHf);
    p.grain = raw (idxGrain);
    p.release = raw (idxRelease);
    p.glide = raw (idxGlide);
    p.hard = raw (idxHard);
    p.swell = raw (idxSwell);
    p.width = raw (idxWidth);
    p.bendRange = bendRanges[std::clamp (truncateToInt (raw (idxBendRange)), 0, 6)];
    p.exciter = truncateToInt (raw (idxExc));
    p.modTarget = truncateToInt (raw (idxMod));
    p.bendStretch = truncateToInt (raw (idxBendMode)) == 1;
}

// Tried once and never waited for: while the worker holds the lock, the next block tries again.
void QueltoProcessor::adoptWaitingTemplate() noexcept
{
    if (! templateLock.tryEnter())
        return;
    if (templateReady)
    {
        synth.adoptTemplate (pendingTemplate);
        // Kept in step with the template under the same lock: workerBehindOffline compares these
        // values with the current settings.
        engineTemplateParams = pendingTemplateParams;
        templateReady = false;
    }
    templateLock.exit();
}

// Omni: the channel nibble is never looked at.
void QueltoProcessor::handleMidiEvent (const juce::uint8* data, int numBytes) noexcept
{
    if (numBytes < 1)
        return;

    const int status = data[0] & 0xF0;
    const int d1 = numBytes > 1 ? data[1] : 0;
    const int d2 = numBytes > 2 ? data[2] : 0;

    switch (status)
    {
        case 0x90:
            // A note-on with velocity 0 is a note-off in MIDI and falls through to that case.
            if (d2 > 0)
            {
                synth.noteOn (d1, d2 / 127.0);
                break;
            }
            [[fallthrough]];
        case 0x80:
            synth.noteOff (d1);
            break;

        case 0xB0:
            if (d1 == 1)
            {
                synth.setModWheel (d2 / 127.0);
                modWheel = (float) d2 / 127.0f;
            }
            else if (d1 == 64)
            {
                // The comparison flips the pedal when "pedal" is inverted: a value of 127 is then
                // up, and 0 is down.
                const bool down = (d2 >= 64) != (truncateToInt (raw (idxPedal)) == 1);
                synth.setSustain (down);
                sustainDown = down;
            }
            else if (d1 == 120 || d1 == 123)
            {
                synth.allNotesOff();
            }
            break;

        case 0xC0:
            programChangesReceived.fetch_add (1);
            // The stamp keeps stateCounter as it stood when the message came. A later program
            // change overwrites both pending values.
            pendingProgramStamp = (int64_t) stateCounter.load();
            pendingProgram = d1;
            break;

        case 0xE0:
        {
            // Two 7-bit halves, low one first: 0 and 64 give 0.0, 0 and 0 give -1.0, 127 and 127
            // give 8191 / 8192, just under 1.
            const double bend = (d2 * 128 + d1 - 8192) / 8192.0;
            synth.setPitchBend (bend);
            pitchBend = (float) bend;
            break;
        }

        default:
            break;
    }
}

void QueltoProcessor::publishDisplay (int scopePos) noexcept
{
    scopeWritePos = scopePos;
    activeVoices = synth.renderedVoices;
    activeModes = synth.renderedModes;

    // One bit per note, 32 to a word: note 60 is bit 28 of word 1. Collected locally so that no
    // half-built word is published.
    uint32_t words[4] = {};
    for (const auto& v : synth.voices)
        if (v.active && v.keyHeld && v.note >= 0 && v.note < 128)
            words[v.note >> 5] |= 1u << (v.note & 31);
    for (int w = 0; w < 4; ++w)
        heldNotes[w] = words[w];
}
