#pragma once

#include "processor/ParamTable.h"
#include "processor/dsp/BodyResonator.h"
#include "processor/dsp/HallReverb.h"
#include "processor/dsp/ModalSynth.h"
#include "processor/dsp/OutputStage.h"
#include "processor/dsp/RoomSynth.h"
#include "shapes/ShapeLib.h"
#include "shapes/ShapeTypes.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// An entry of the queue from the editor to the audio thread.
struct UiEvent
{
    int32_t type; // 0 note, 1 all notes off
    int32_t note;
    float velocity; // 0 is a note-off
};

struct FactoryMaterial
{
    juce::String id;
    juce::String name;
    juce::Array<juce::var> presets;
};

class QueltoProcessor : public juce::AudioProcessor,
                        public juce::AudioProcessorValueTreeState::Listener,
                        public juce::Thread
{
public:
    static constexpr int scopeSize = 4096;
    static constexpr int uiQueueSize = 256;
    static constexpr int minBlockSize = 512;

    // The hall's convolution: zita-convolver's where the build has it, otherwise JUCE's.
    static std::unique_ptr<quelto::HallReverb> makeHall();

    // Without a hall of its own, makeHall's.
    explicit QueltoProcessor (std::unique_ptr<quelto::HallReverb> hall = nullptr);
    ~QueltoProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    using juce::AudioProcessor::processBlock;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    void parameterChanged (const juce::String& parameterID, float newValue) override;

    void run() override;

    // --- presets (called by the editor and by the program functions) ---
    juce::File userPresetFile() const;
    void reloadUserPresets();
    void saveUserPresets();
    // Whether there was such a preset to select. With keepChangedAfter, every parameter changed after
    // that stateCounter value is left alone.
    bool selectPreset (int material, int preset, std::optional<int> keepChangedAfter = {});
    juce::var paramsObject() const;
    void setParam (const juce::String& id, const juce::var& value);
    void applyPresetParams (const juce::var& p, std::optional<int> keepChangedAfter = {});
    bool changedAfter (int paramIndex, int count) const noexcept;
    // stateCounter values compared through their unsigned difference, so that the wrap does not matter.
    static bool isLaterCount (int count, int than) noexcept { return (int) ((uint32_t) count - (uint32_t) than) > 0; }
    void selectProgram (int index, std::optional<int> keepChangedAfter);

    // --- the editor's note queue (message thread) ---
    void queueNote (int note, float velocity);
    void queueAllNotesOff();

    // --- internal steps, public so that tests can reach them ---
    float raw (int index) const noexcept;
    void handleUiEvent (const UiEvent& e) noexcept;
    void handleMidiEvent (const juce::uint8* data, int numBytes) noexcept;
    void fillBlockParams() noexcept;
    void adoptWaitingTemplate() noexcept;
    void drainUiEvents() noexcept;
    void publishDisplay (int scopePos) noexcept;
    // Offline only: lets the worker finish what the block would otherwise start without.
    void awaitWorkerOffline (double rate);
    bool workerBehindOffline (double rate) noexcept;

    // One worker pass after its wait; false when the worker must leave at once.
    bool workerPass();
    void applyPendingProgram();
    quelto::TemplateParams templateSnapshot() const noexcept;
    // Field by field. The worker's rebuild check takes a NaN as a change, so that it never hides a
    // rebuild; the offline wait takes NaN on both sides as equal, as a NaN field is built into a
    // template like any other value.
    static bool sameTemplateParams (const quelto::TemplateParams& a, const quelto::TemplateParams& b,
                                    bool nanMatchesNan) noexcept;
    void updateTemplate();
    bool roomStep (double rate);
    bool rebuildRoomResponses (double rate);
    bool handOverRoomMix (const float (&g)[quelto::numMics]);
    bool hallCompleteFor (double rate) const noexcept;

    void parseFactoryBank();

    void prepareBody (double sampleRate);
    void prepareOutputStage (double sampleRate);
    void updateBody (int body, double rate) noexcept;
    void setOutputTargets (int body) noexcept;
    void runBody (int numSamples) noexcept;
    void processOutputSegment (float* outL, float* outR, int start, int numSamples, int& scopePos) noexcept;

    // --- members, in this order ---
    std::atomic<int> stateCounter { 1 };
    std::atomic<int> activeVoices { 0 };
    std::atomic<int> activeModes { 0 };
    std::atomic<uint32_t> heldNotes[4] {};
    std::atomic<float> modWheel { 0.0f };
    std::atomic<float> pitchBend { 0.0f };
    std::atomic<bool> sustainDown { false };
    std::atomic<bool> advanced { false };
    std::atomic<float> scopeRing[scopeSize] {};
    std::atomic<int> scopeWritePos { 0 };

    juce::AudioProcessorValueTreeState valueTreeState;

    std::vector<FactoryMaterial> factoryMaterials;
    juce::var factoryDefaults;
    std::atomic<int> currentMaterial { 0 };
    std::atomic<int> currentPreset { 0 };
    juce::Array<juce::var> userPresets;

    std::atomic<int32_t> pendingProgram { -1 };
    // stateCounter when the pending program change arrived (noProgramStamp: none recorded, the
    // program sets every parameter). Stored before pendingProgram, and taken before it.
    static constexpr int64_t noProgramStamp = INT64_MIN;
    std::atomic<int64_t> pendingProgramStamp { noProgramStamp };
    // stateCounter at each parameter's latest change, and at the latest restored state: a program
    // change that the worker applies later leaves what was set after it as it is.
    std::atomic<int> paramChangeCount[numParams] {};
    std::atomic<int> stateRestoreCount { 0 };
    // The worker's program changes and state restores, one at a time. Not taken by other program
    // selections: a host may select a program on its audio thread.
    juce::CriticalSection presetLock;
    std::atomic<float>* rawParams[numParams] {};

    quelto::ShapeLib shapeLibrary;
    juce::SpinLock templateLock;
    quelto::ModeTemplate pendingTemplate;
    bool templateReady = false;
    // The snapshot pendingTemplate was built from, and (audio thread only) the one the engine plays.
    quelto::TemplateParams pendingTemplateParams;
    std::optional<quelto::TemplateParams> engineTemplateParams;
    quelto::TemplateParams lastTemplateParams;
    bool lastTemplateValid = false;

    std::atomic<double> workerSampleRate { 0.0 };
    std::vector<float> roomIrLeft[3];
    std::vector<float> roomIrRight[3];
    double builtRoom = -1.0;
    double builtDamp = -1.0;
    double builtRate = 0.0;
    double seenRoom = -1.0;
    double seenDamp = -1.0;
    int64_t roomChangeTime = 0;
    float lastMicGains[3] { -1.0f, -1.0f, -1.0f };
    std::atomic<bool> roomActive { false };
    std::atomic<bool> roomResetPending { false };
    uint32_t lastMixTime = 0; // worker only: the time of the last mix decision
    // The rate the worker's last pass left the hall complete for (responses built, the current
    // mix handed over); 0 while anything is due or waits to settle.
    std::atomic<double> hallSettledRate { 0.0 };
    std::atomic<uint32_t> workerPasses { 0 }; // completed passes
    // Program changes handled by processBlock, and how many of them the worker has applied.
    std::atomic<uint32_t> programChangesReceived { 0 }, programChangesApplied { 0 };
    // Audio thread, offline only: how long a block waits for the worker, whether a wait ran out, and
    // the count of completed passes from which the worker's verdicts are trusted (a pass that began
    // after the worker was last waited for, or after prepareToPlay).
    uint32_t offlineWaitLimitMs = 5000;
    bool offlineWaitGaveUp = false;
    uint32_t offlineTrustedPasses = 0;

    quelto::ModalSynth synth;
    quelto::BodyResonator bodyResonator;
    quelto::OutputStage outputStage;
    std::unique_ptr<quelto::HallReverb> roomConvolution;

    std::vector<double> voiceL, voiceR, bodyL, bodyR;
    juce::AudioBuffer<float> mixBuffer;
    juce::AudioBuffer<float> roomBuffer;
    int blockSize = 0;
    bool roomWasActive = false;

    juce::AbstractFifo uiFifo { uiQueueSize };
    UiEvent uiEvents[uiQueueSize];

private:
    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout (QueltoProcessor* processor);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QueltoProcessor)
};
