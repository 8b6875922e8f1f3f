#pragma once

// A small VST3 host built on the SDK's interfaces alone. It loads the built Quelto.vst3 and treats
// it as Ardour 7 does: a parameter the plug-in reports (through performEdit, or among the output
// parameter changes of a block) becomes the host's value, which it hands to the processor with the
// next block and to the edit controller; restartComponent (kParamValuesChanged) makes it read the
// edit controller's values; a program chosen from its preset menu is sent to the edit controller
// and to the processor; a session is reopened as program, then parameter values, then the saved
// component and controller state.

#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstevents.h"
#include "pluginterfaces/vst/ivsthostapplication.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vst3host
{
using Steinberg::int32;
using Steinberg::tresult;
using Steinberg::uint32;
using Steinberg::Vst::ParamID;
using Steinberg::Vst::ParamValue;

// What a saved session holds of the plug-in.
struct SavedState
{
    std::vector<char> component;
    std::vector<char> controller;
    std::map<ParamID, ParamValue> hostValues; // the values the host saves as its own, by parameter
    int program = -1;                         // the host's last program, -1 for none
};

// One plug-in instance and the host around it. Every call comes from the test's thread, except the
// plug-in's own calls into the component handler, which its message thread may make.
class Instance
{
public:
    // Null when the bundle cannot be loaded or instantiated.
    static std::unique_ptr<Instance> create (bool offline = false, double sampleRate = 48000.0, int blockSize = 256);
    ~Instance();

    ParamID paramId (const std::string& title) const; // kNoParamId for none
    ParamID programParamId() const { return programParam; }
    int numPrograms() const { return programCount; }
    int programIndex (const std::string& name) const; // from the program list, -1 for none
    Steinberg::Vst::IMidiMapping* midiMapping() const { return mapping; }

    // The host's own actions.
    void chooseProgram (int program);                  // its preset menu
    void editParameter (ParamID id, ParamValue value); // its parameter controls, or a session's value
    void sendToProcessor (ParamID id, ParamValue value, int32 offset = 0); // a block's parameter change only
    void resendHostValues(); // every value of the host's again with the next block, as after inserting the plug-in
    void noteOn (int pitch, float velocity, int32 offset = 0);

    // One block: queued changes and events in, output changes and the edit controller updated after.
    // Returns the block's peak output level.
    float runBlock();
    float runBlocks (int count);
    const std::vector<float>& lastBlock() const; // the left channel of the last block

    SavedState save();
    // On a new instance, as the host loads a session: its program, then its values, then the state.
    void reopen (const SavedState& state);
    // The saved component and controller state alone, as a host loads a preset file.
    void loadState (const SavedState& state);

    // The processor's values in its saved state, plain, by parameter id ("hard", "decay", ...), and
    // its current preset indices.
    std::map<std::string, double> processorValues();
    std::pair<int, int> processorPreset();
    ParamValue controllerValue (ParamID id) const;
    ParamValue hostValue (ParamID id);

    // The host's side of the component handler.
    void pluginPerformedEdit (ParamID id, ParamValue value);
    void pluginRestarted (int32 flags);

private:
    Instance() = default;
    bool start (bool offline, double sampleRate, int blockSize);
    std::vector<char> componentState();

    struct Host;
    std::unique_ptr<Host> host;
    Steinberg::Vst::IComponent* component = nullptr;
    Steinberg::Vst::IEditController* controller = nullptr;
    Steinberg::Vst::IAudioProcessor* processor = nullptr;
    Steinberg::Vst::IMidiMapping* mapping = nullptr;
    ParamID programParam = Steinberg::Vst::kNoParamId;
    int programCount = 0;
    int lastProgram = -1;
    int blockSamples = 0;
    std::map<std::string, ParamID> idsByTitle;

    std::mutex lock; // guards what the plug-in's message thread reaches: the queue and the host values
    std::vector<std::pair<ParamID, ParamValue>> queued; // for the processor, with the next block
    std::vector<Steinberg::Vst::Event> events;
    std::map<ParamID, ParamValue> values; // the host's values (Ardour's shadow data)
    std::vector<ParamID> controllerUpdates;
};

} // namespace vst3host
