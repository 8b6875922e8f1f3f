#pragma once

#include "processor/dsp/HallReverb.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace quelto
{

// The hall's convolution on zita-convolver, without latency at any block size. The audio thread works
// in periods of `period` samples (64 for host blocks of up to 1024) and runs three parts of the
// response:
// - its first period directly, sample by sample;
// - up to twice the longest host block in the library's uniform partitions, all in the audio thread,
//   one period late, which the direct part covers;
// - the rest in the library's longer partitions, computed on threads of its own that the audio thread
//   never waits for. That part comes 2 * farPartition - period late; with the period of buffering it
//   starts exactly where the uniform part ends. Its shortest partition is at least as long as a host
//   block, so that each of its threads has the time between two host blocks to do its part.
//
// Each response lives in an engine of its own, built by the worker (the library's set-up allocates).
// The audio thread only switches: to a newer response with a crossfade, and on a reset to a clean
// twin of the one in use. Engines it is done with go back to the worker, which restarts or frees them.
class ZitaHall final : public HallReverb
{
public:
    static constexpr int shortestPeriod = 64;
    static constexpr int longestPeriod = 512;
    static constexpr int longestPartition = 8192;
    static constexpr double crossfadeSeconds = 0.05;
    // The library's threads ask for this first-in-first-out priority, less one or more for each longer
    // partition: low, so that a host's audio thread stays above them.
    static constexpr int realtimePriority = 8;

    // The shortest partition of the threaded part for host blocks of up to maximumBlock samples, and
    // the period that goes with it.
    static int farPartitionFor (int maximumBlock) noexcept;
    static int periodFor (int maximumBlock) noexcept;

    ZitaHall();
    ~ZitaHall() override;

    void prepare (double sampleRate, int maximumBlock) override;
    void release() override;
    bool load (const float* left, const float* right, int length, double sampleRate) override;
    void service() override;
    // Offline, the output no longer depends on how busy the machine is.
    void setOffline (bool offline) noexcept override { synchronous.store (offline, std::memory_order_relaxed); }
    void reset() noexcept override;
    void process (float* left, float* right, int numSamples) noexcept override;
    int responseLength() const noexcept override { return inUseLength.load (std::memory_order_relaxed); }
    bool responseWaiting() noexcept override;

    // Whether the threads started last have real-time scheduling; false when the system refused it and
    // they run at normal priority.
    bool realtimeThreads() const noexcept { return realtime.load(); }
    // Periods in which one of the library's threads had not finished its part in time. It is not
    // waited for and catches up by itself; the output of those periods is incomplete.
    int64_t latePeriods() const noexcept { return late.load (std::memory_order_relaxed); }

private:
    struct Engine;
    static constexpr int numEngines = 6; // in use, fading out, two waiting, two on their way back

    // --- audio thread ---
    Engine* takeReady (uint32_t lowestGeneration) noexcept;
    // A newer generation than the one in use (its clean twin does not count).
    uint32_t lowestWanted() const noexcept { return current != nullptr ? currentGeneration + 1 : currentGeneration; }
    void makeCurrent (Engine& e) noexcept;
    void retire (Engine* e) noexcept;
    void render (Engine& e, float* const* out, int count) noexcept;
    void endPeriod() noexcept;
    void runLibrary (Engine& e) noexcept;

    // --- loading side, sessionLock held ---
    bool buildTwo (uint32_t generation);
    bool build (Engine& e);
    void publish (Engine& e, uint32_t generation);
    void startThreads (Engine& e);
    void stopThreads (Engine* const* list, int count, bool beforeFreeing);
    void discard (Engine* const* list, int count);
    void restart (Engine* const* list, int count);
    int takeBack (Engine** list, bool staleOnly);
    Engine* unusedEngine();
    int readyCount (uint32_t generation) const;

    std::unique_ptr<Engine> engines[numEngines];

    std::mutex sessionLock;
    double preparedRate = 0.0;
    int preparedPeriod = periodFor (0);
    int preparedFarPartition = farPartitionFor (0);
    bool running = false;
    uint32_t newestGeneration = 0;
    // The newest response, kept to build it again for another period.
    std::vector<float> responseLeft, responseRight;
    double responseRate = 0.0;

    Engine* current = nullptr;
    Engine* fading = nullptr;
    uint32_t currentGeneration = 0;
    int period = shortestPeriod;
    int fadeLength = 1;
    int fadePos = 0;
    int pos = 0; // samples of the current period so far
    // The last period's input and the current one's, per channel: the direct part reads back into it.
    float line[2][2 * longestPeriod] {};
    float fadingOut[2][longestPeriod] {};
    std::atomic<bool> synchronous { false };
    std::atomic<int> inUseLength { 1 };
    std::atomic<int64_t> late { 0 };
    std::atomic<bool> realtime { false };
};

} // namespace quelto
