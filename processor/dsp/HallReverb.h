#pragma once

namespace quelto
{

// The hall's convolution as the processor drives it. Its threads follow the session (prepare,
// release); the worker hands it new responses (load) and lets it tidy up after the audio thread
// (service); the audio thread runs it (reset, process, responseLength) and never waits for it.
class HallReverb
{
public:
    virtual ~HallReverb() = default;

    // --- the session: the host's thread, never while process runs ---
    // Host blocks (and the processor's segments) are at most maximumBlock samples long.
    virtual void prepare (double sampleRate, int maximumBlock) = 0;
    virtual void release() = 0;

    // --- the worker ---
    // Prepares a stereo response for the audio thread to switch to; false when it could not be taken
    // now (no memory, or a response for another rate than the prepared one), to be offered again.
    virtual bool load (const float* left, const float* right, int length, double sampleRate) = 0;
    // Called on every pass: takes back what the audio thread is done with.
    virtual void service() {}

    // --- the audio thread ---
    // True while the host renders faster than real time: nothing may then come late, so the audio
    // thread waits for whatever the convolution does on threads of its own.
    virtual void setOffline (bool) noexcept {}
    virtual void reset() noexcept = 0;
    // In place over both channels; leaves the reverberated signal only.
    virtual void process (float* left, float* right, int numSamples) noexcept = 0;
    // Length of the response in use (1 for the identity response held before the first load).
    virtual int responseLength() const noexcept = 0;
    // A response loaded that the next process call has yet to put in use (or may be: true when that
    // cannot be told without waiting).
    virtual bool responseWaiting() noexcept = 0;
};

} // namespace quelto
