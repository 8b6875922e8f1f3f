/*
 * Loads a plug-in bundle into the process, plays the host's part towards it and lets a test read
 * what its two halves hold. Small stack or member objects implement the interfaces the plug-in
 * calls back into: streams, parameter queues, event list, handler. Edits from the test or the
 * plug-in gather in a locked queue, runBlock moves them into the process call, and what the
 * processor reports goes back to the host's values and then to the edit controller. Instances come
 * from create, since the other calls count on a start that succeeded. The mutex is not held across
 * calls into the controller, which may call straight back into the handler.
 */
#include "Vst3Host.h"

#include "pluginterfaces/vst/ivstmidicontrollers.h"
#include "pluginterfaces/vst/ivstunits.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <regex>
#include <thread>

namespace vst3host
{
namespace
{
using namespace Steinberg;
using namespace Steinberg::Vst;

// Owned by the host: the plug-in's references never free it.
template <class Interface>
class HostObject : public Interface
{
public:
    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        // Just the base interface and the one implemented are answered. No count is raised for the
        // pointer given out, because addRef and release are constant and lifetime belongs to the
        // C++ owner.
        if (FUnknownPrivate::iidEqual (iid, FUnknown::iid) || FUnknownPrivate::iidEqual (iid, Interface::iid))
        {
            *obj = static_cast<Interface*> (this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

class Stream final : public HostObject<IBStream>
{
public:
    Stream() = default;
    explicit Stream (std::vector<char> bytes) : data (std::move (bytes)) {}

    tresult PLUGIN_API read (void* buffer, int32 numBytes, int32* numBytesRead) override
    {
        // The count is cut to what is left: with 10 bytes, pos 8 and 4 wanted, n is 2. At the end
        // it is 0 and the result is still kResultOk, so a reader has to look at numBytesRead.
        const auto n = (int32) std::clamp<int64> ((int64) data.size() - pos, 0, std::max (numBytes, 0));
        std::memcpy (buffer, data.data() + pos, (size_t) n);
        pos += n;
        if (numBytesRead != nullptr)
            *numBytesRead = n;
        return kResultOk;
    }

    tresult PLUGIN_API write (void* buffer, int32 numBytes, int32* numBytesWritten) override
    {
        if (numBytes < 0)
            return kInvalidArgument;
        // Grows only when the write passes the end. Three bytes at pos 2 of a 10-byte stream
        // overwrite in place and keep the tail.
        if ((size_t) (pos + numBytes) > data.size())
            data.resize ((size_t) (pos + numBytes));
        std::memcpy (data.data() + pos, buffer, (size_t) numBytes);
        pos += numBytes;
        if (numBytesWritten != nullptr)
            *numBytesWritten = numBytes;
        return kResultOk;
    }

    tresult PLUGIN_API seek (int64 to, int32 mode, int64* result) override
    {
        // A mode other than set or current counts from the end, so -4 on 10 bytes gives 6. Going
        // past the end is allowed, and a later write fills the gap with zeros; going before the
        // start fails and leaves pos alone.
        const int64 base = mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? pos : (int64) data.size();
        if (base + to < 0)
            return kInvalidArgument;
        pos = base + to;
        if (result != nullptr)
            *result = pos;
        return kResultOk;
    }

    tresult PLUGIN_API tell (int64* at) override
    {
        if (at != nullptr)
            *at = pos;
        return kResultOk;
    }

    // Holds the whole content whatever pos is. Code that hands a written stream to a reader sets
    // pos back to 0 first.
    std::vector<char> data;
    int64 pos = 0;
};

class Queue final : public HostObject<IParamValueQueue>
{
public:
    explicit Queue (ParamID forId) : id (forId) {}

    ParamID PLUGIN_API getParameterId() override { return id; }
    int32 PLUGIN_API getPointCount() override { return (int32) points.size(); }

    tresult PLUGIN_API getPoint (int32 index, int32& offset, ParamValue& value) override
    {
        if (index < 0 || index >= (int32) points.size())
            return kResultFalse;
        offset = points[(size_t) index].first;
        value = points[(size_t) index].second;
        return kResultOk;
    }

    // Appends without sorting or merging, so points stand in the order of the calls, whatever
    // their offsets.
    tresult PLUGIN_API addPoint (int32 offset, ParamValue value, int32& index) override
    {
        index = (int32) points.size();
        points.emplace_back (offset, value);
        return kResultOk;
    }

    const ParamID id;
    std::vector<std::pair<int32, ParamValue>> points;
};

class Changes final : public HostObject<IParameterChanges>
{
public:
    int32 PLUGIN_API getParameterCount() override { return (int32) queues.size(); }

    IParamValueQueue* PLUGIN_API getParameterData (int32 index) override
    {
        return index >= 0 && index < (int32) queues.size() ? queues[(size_t) index].get() : nullptr;
    }

    // Keeps one queue for each parameter: a known id gets its existing queue back, so a second
    // change in the same block becomes another point there. The host fills the input set through
    // this and the plug-in the output set.
    IParamValueQueue* PLUGIN_API addParameterData (const ParamID& id, int32& index) override
    {
        for (size_t i = 0; i < queues.size(); ++i)
        {
            if (queues[i]->id == id)
            {
                index = (int32) i;
                return queues[i].get();
            }
        }
        index = (int32) queues.size();
        queues.push_back (std::make_unique<Queue> (id));
        return queues.back().get();
    }

    // Held by pointer so that a queue handed to the plug-in keeps its address when the vector
    // grows. It lives until runBlock clears the set.
    std::vector<std::unique_ptr<Queue>> queues;
};

class Events final : public HostObject<IEventList>
{
public:
    int32 PLUGIN_API getEventCount() override { return (int32) list.size(); }

    tresult PLUGIN_API getEvent (int32 index, Event& e) override
    {
        if (index < 0 || index >= (int32) list.size())
            return kResultFalse;
        e = list[(size_t) index];
        return kResultOk;
    }

    tresult PLUGIN_API addEvent (Event& e) override
    {
        list.push_back (e);
        return kResultOk;
    }

    std::vector<Event> list;
};

class Application final : public HostObject<IHostApplication>
{
public:
    tresult PLUGIN_API getName (String128 name) override
    {
        const char* text = "Quelto test host";
        size_t i = 0;
        for (; text[i] != 0; ++i)
            name[i] = (char16) text[i];
        name[i] = 0;
        return kResultOk;
    }

    // The component and the controller are connected directly, so no messages are needed.
    tresult PLUGIN_API createInstance (TUID, TUID, void** obj) override
    {
        *obj = nullptr;
        return kNotImplemented;
    }
};

// Keeps the low byte of each UTF-16 unit, which is exact for ASCII titles only. The bound of 128
// ends the loop when the text fills the array without a terminator.
std::string ascii (const String128 text)
{
    std::string result;
    for (int i = 0; i < 128 && text[i] != 0; ++i)
        result += (char) text[i];
    return result;
}

// Loaded once, and never unloaded: the plug-in keeps threads of its own.
IPluginFactory* factory()
{
    // The static runs the lambda once, even with several threads calling. A failure is kept as
    // well: later calls return null without another try, and a change of QUELTO_VST3 after the
    // first call has no effect.
    static IPluginFactory* const instance = []() -> IPluginFactory*
    {
        const char* bundle = std::getenv ("QUELTO_VST3");
        const auto library = std::string (bundle != nullptr ? bundle : QUELTO_VST3_BUNDLE) + "/Contents/x86_64-linux/Quelto.so";
        // RTLD_NOW resolves the symbols here, so a missing dependency shows up as a null handle
        // and not as a crash at some later call.
        void* handle = dlopen (library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return nullptr;
        auto* entry = reinterpret_cast<bool (*) (void*)> (dlsym (handle, "ModuleEntry"));
        auto* get = reinterpret_cast<IPluginFactory* (*) ()> (dlsym (handle, "GetPluginFactory"));
        // The module's entry function has to run, with the library handle, before the factory is
        // asked for.
        if (entry == nullptr || get == nullptr || ! entry (handle))
            return nullptr;
        return get();
    }();
    return instance;
}

// Returns null for a null source or an unsupported interface. Otherwise the caller holds a
// reference and must release it.
template <class Interface, class From>
Interface* query (From* from)
{
    void* obj = nullptr;
    if (from == nullptr || from->queryInterface (Interface::iid, &obj) != kResultOk)
        return nullptr;
    return static_cast<Interface*> (obj);
}
} // namespace

// Passes the plug-in's calls on to the Instance, on whatever thread they arrive. The Instance does
// the locking and sorts out the threads.
class ComponentHandler final : public HostObject<IComponentHandler>
{
public:
    explicit ComponentHandler (Instance& i) : instance (i) {}

    tresult PLUGIN_API beginEdit (ParamID) override { return kResultOk; }
    tresult PLUGIN_API endEdit (ParamID) override { return kResultOk; }

    tresult PLUGIN_API performEdit (ParamID id, ParamValue value) override
    {
        instance.pluginPerformedEdit (id, value);
        return kResultOk;
    }

    tresult PLUGIN_API restartComponent (int32 flags) override
    {
        instance.pluginRestarted (flags);
        return kResultOk;
    }

private:
    Instance& instance;
};

// The objects the plug-in may hold pointers to, kept in one place with the buffers of a block. It
// is freed after the body of the Instance destructor, so these objects still exist while the
// plug-in is being shut down.
struct Instance::Host
{
    explicit Host (Instance& i) : handler (i) {}

    Application application;
    ComponentHandler handler;
    Changes input, output;
    Events events;
    ProcessContext context {};
    std::vector<float> left, right;
    IConnectionPoint* componentPoint = nullptr;
    IConnectionPoint* controllerPoint = nullptr;
    // The thread that called create. pluginRestarted compares against it to decide between acting
    // at once and leaving the work to runBlock.
    std::thread::id thread = std::this_thread::get_id();
    // Restart flags from other threads, combined by OR until the next block takes them. Guarded by
    // the Instance's lock.
    int32 pendingRestart = 0;
    bool offline = false;
};

std::unique_ptr<Instance> Instance::create (bool offline, double sampleRate, int blockSize)
{
    // The constructor is private, which rules out make_unique. When start fails, the destructor
    // runs on a half-built instance, which is why it tests each pointer.
    std::unique_ptr<Instance> instance (new Instance());
    if (! instance->start (offline, sampleRate, blockSize))
        return nullptr;
    return instance;
}

// Brings the plug-in up in the order VST3 asks for: create and initialize both halves, connect
// them, give the controller the component's state, then set up buses and processing before
// activation. It stops at the first step whose failure it checks and leaves the cleanup to the
// destructor.
bool Instance::start (bool offline, double sampleRate, int blockSize)
{
    host = std::make_unique<Host> (*this);
    host->offline = offline;
    blockSamples = blockSize;
    host->left.assign ((size_t) blockSize, 0.0f);
    host->right.assign ((size_t) blockSize, 0.0f);

    auto* f = factory();
    if (f == nullptr)
        return false;

    TUID componentClass {};
    bool found = false;
    // Takes the first class in the audio effect category; the controller's class is then learned
    // from the component.
    for (int32 i = 0; i < f->countClasses() && ! found; ++i)
    {
        PClassInfo info {};
        if (f->getClassInfo (i, &info) == kResultOk && std::strcmp (info.category, kVstAudioEffectClass) == 0)
        {
            std::memcpy (componentClass, info.cid, sizeof (TUID));
            found = true;
        }
    }
    if (! found || f->createInstance (componentClass, IComponent::iid, (void**) &component) != kResultOk
        || component->initialize (&host->application) != kResultOk)
        return false;

    TUID controllerClass {};
    if (component->getControllerClassId (controllerClass) != kResultOk
        || f->createInstance (controllerClass, IEditController::iid, (void**) &controller) != kResultOk
        || controller->initialize (&host->application) != kResultOk)
        return false;
    controller->setComponentHandler (&host->handler);

    host->componentPoint = query<IConnectionPoint> (component);
    host->controllerPoint = query<IConnectionPoint> (controller);
    if (host->componentPoint == nullptr || host->controllerPoint == nullptr)
        return false;
    host->componentPoint->connect (host->controllerPoint);
    host->controllerPoint->connect (host->componentPoint);

    {
        Stream state;
        component->getState (&state);
        // getState left pos behind the last byte written, so without this the controller would
        // read an empty state.
        state.pos = 0;
        controller->setComponentState (&state);
    }

    // Runs after the state was passed on, so the values recorded here are those the controller
    // holds for the component's current state. Only ids entered in values are later accepted from
    // the plug-in's reports.
    for (int32 i = 0; i < controller->getParameterCount(); ++i)
    {
        ParameterInfo info {};
        if (controller->getParameterInfo (i, info) != kResultOk)
            continue;
        const auto title = ascii (info.title);
        if ((info.flags & ParameterInfo::kIsProgramChange) != 0)
        {
            programParam = info.id;
            // stepCount is the highest step, so 4 steps mean 5 programs. The parameter stays out
            // of values, and program changes are tracked in lastProgram instead.
            programCount = info.stepCount + 1;
            continue;
        }
        // The 16 x 130 parameters that stand for MIDI controllers are no parameters of the host's.
        if (title.rfind ("MIDI CC ", 0) == 0)
            continue;
        idsByTitle[title] = info.id;
        values[info.id] = controller->getParamNormalized (info.id);
    }

    mapping = query<IMidiMapping> (controller);
    processor = query<IAudioProcessor> (component);
    if (processor == nullptr)
        return false;

    component->activateBus (kEvent, kInput, 0, true);
    component->activateBus (kAudio, kOutput, 0, true);
    SpeakerArrangement stereo = SpeakerArr::kStereo;
    processor->setBusArrangements (nullptr, 0, &stereo, 1);
    // The mode and block size given here must match what runBlock puts into ProcessData, which
    // takes them from host->offline and blockSamples.
    ProcessSetup setup { offline ? kOffline : kRealtime, kSample32, blockSize, sampleRate };
    if (processor->setupProcessing (setup) != kResultOk || component->setActive (true) != kResultOk)
        return false;
    processor->setProcessing (true);
    return true;
}

// Undoes start in reverse: processing stops before deactivation, the two halves are disconnected
// before either is terminated, and the handler is taken away before the controller ends.
// References gained through query are released before the objects they came from.
Instance::~Instance()
{
    if (processor != nullptr)
    {
        processor->setProcessing (false);
        component->setActive (false);
    }
    if (host != nullptr && host->componentPoint != nullptr && host->controllerPoint != nullptr)
    {
        host->componentPoint->disconnect (host->controllerPoint);
        host->controllerPoint->disconnect (host->componentPoint);
        host->componentPoint->release();
        host->controllerPoint->release();
    }
    if (mapping != nullptr)
        mapping->release();
    if (processor != nullptr)
        processor->release();
    if (controller != nullptr)
    {
        controller->setComponentHandler (nullptr);
        controller->terminate();
        controller->release();
    }
    if (component != nullptr)
    {
        component->terminate();
        component->release();
    }
}

ParamID Instance::paramId (const std::string& title) const
{
    const auto it = idsByTitle.find (title);
    return it != idsByTitle.end() ? it->second : kNoParamId;
}

int Instance::programIndex (const std::string& name) const
{
    auto* units = query<IUnitInfo> (controller);
    if (units == nullptr)
        return -1;
    int found = -1;
    for (int i = 0; i < programCount && found < 0; ++i)
    {
        String128 text {};
        // Uses the program parameter's id as the program list's id, so it finds names only in a
        // plug-in that numbers both alike. The first match wins.
        if (units->getProgramName ((ProgramListID) programParam, i, text) == kResultOk && ascii (text) == name)
            found = i;
    }
    units->release();
    return found;
}

// Ardour scales a program as its index over the last index.
void Instance::chooseProgram (int program)
{
    // For 5 programs, index 2 gives 0.5. The division is done in float and then widened; reopen
    // uses the same expression, so an index always yields the same value.
    const auto value = (ParamValue) ((float) program / (float) (programCount - 1));
    {
        const std::lock_guard<std::mutex> guard (lock);
        queued.emplace_back (programParam, value);
        lastProgram = program;
    }
    // Called after the guard is gone: the controller may answer with performEdit on this thread,
    // and pluginPerformedEdit would then wait for ever on the non-recursive mutex. The same holds
    // in editParameter.
    controller->setParamNormalized (programParam, value);
}

void Instance::editParameter (ParamID id, ParamValue value)
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        queued.emplace_back (id, value);
        values[id] = value;
    }
    controller->setParamNormalized (id, value);
}

void Instance::resendHostValues()
{
    // Goes by the map, so in rising id order and behind anything already queued. An earlier edit
    // is already in values, so the repeat carries the same number.
    const std::lock_guard<std::mutex> guard (lock);
    for (const auto& entry : values)
        queued.push_back (entry);
}

// Writes straight into the next block's input and leaves the host's values and the controller
// untouched. Queued changes for the same id are added behind it when runBlock starts. It takes no
// lock, so it is for the host's thread.
void Instance::sendToProcessor (ParamID id, ParamValue value, int32 offset)
{
    int32 index = 0;
    host->input.addParameterData (id, index)->addPoint (offset, value, index);
}

// The event waits in events until the next runBlock, and offset counts samples within that block.
// A noteId of -1 means the note has no id of its own; bus and channel stay 0.
void Instance::noteOn (int pitch, float velocity, int32 offset)
{
    Event e {};
    e.type = Event::kNoteOnEvent;
    e.sampleOffset = offset;
    e.noteOn.pitch = (int16) pitch;
    e.noteOn.velocity = velocity;
    e.noteOn.noteId = -1;
    events.push_back (e);
}

void Instance::pluginPerformedEdit (ParamID id, ParamValue value)
{
    const std::lock_guard<std::mutex> guard (lock);
    // Ids that start left out, such as the program parameter and the MIDI controllers, are dropped
    // here. An accepted edit is queued for the processor even when the value is unchanged.
    if (values.count (id) == 0)
        return;
    values[id] = value;
    queued.emplace_back (id, value);
}

// The host reads the edit controller's values, and what differs from its own goes to the processor.
// A restart from another thread than the host's waits for the host's next block.
void Instance::pluginRestarted (int32 flags)
{
    if (std::this_thread::get_id() != host->thread)
    {
        const std::lock_guard<std::mutex> guard (lock);
        host->pendingRestart |= flags;
        return;
    }
    if ((flags & kParamValuesChanged) == 0)
        return;

    // The ids are copied so that the controller can be asked without the lock, while another
    // thread may still change values.
    std::vector<ParamID> ids;
    {
        const std::lock_guard<std::mutex> guard (lock);
        for (const auto& entry : values)
            ids.push_back (entry.first);
    }
    for (auto id : ids)
    {
        const auto value = controller->getParamNormalized (id);
        const std::lock_guard<std::mutex> guard (lock);
        // Only differences are queued. If the host holds 0.5 and 0.2 and the controller says 0.5
        // and 0.3, just the second goes to the processor.
        if (values[id] != value)
        {
            values[id] = value;
            queued.emplace_back (id, value);
        }
    }
}

float Instance::runBlock()
{
    int32 restart = 0;
    {
        const std::lock_guard<std::mutex> guard (lock);
        // Takes the flags and leaves 0 behind in one locked step. The lock must be free again
        // before pluginRestarted, which takes it itself; running that before the queue is emptied
        // lets its changes reach this same block.
        std::swap (restart, host->pendingRestart);
    }
    if (restart != 0)
        pluginRestarted (restart);

    {
        const std::lock_guard<std::mutex> guard (lock);
        // These all go in at offset 0. Two edits of one parameter since the last block become two
        // points in order, so the later one stands last.
        for (const auto& [id, value] : queued)
            sendToProcessor (id, value);
        queued.clear();
    }
    // The host's list was emptied after the previous block, so the swap hands over the waiting
    // events and leaves an empty vector to collect the next ones.
    host->events.list.swap (events);
    events.clear();

    // Cleared so that a processor which writes nothing yields a peak of 0 and not the previous
    // block's sound.
    std::fill (host->left.begin(), host->left.end(), 0.0f);
    std::fill (host->right.begin(), host->right.end(), 0.0f);
    float* channels[] = { host->left.data(), host->right.data() };
    AudioBusBuffers outputs {};
    outputs.numChannels = 2;
    outputs.channelBuffers32 = channels;

    ProcessData data {};
    data.processMode = host->offline ? kOffline : kRealtime;
    data.symbolicSampleSize = kSample32;
    data.numSamples = blockSamples;
    data.numOutputs = 1;
    data.outputs = &outputs;
    data.inputParameterChanges = &host->input;
    data.outputParameterChanges = &host->output;
    data.inputEvents = &host->events;
    data.processContext = &host->context;
    processor->process (data);

    float peak = 0.0f;
    for (int i = 0; i < blockSamples; ++i)
        peak = std::max ({ peak, std::abs (host->left[(size_t) i]), std::abs (host->right[(size_t) i]) });

    std::vector<std::pair<ParamID, ParamValue>> updates;
    {
        const std::lock_guard<std::mutex> guard (lock);
        for (const auto& queue : host->output.queues)
        {
            if (queue->points.empty() || values.count (queue->id) == 0)
                continue;
            // Only the last point counts as the parameter's new value. One equal to the host's is
            // skipped, so a processor echoing what it was sent causes no controller update.
            const auto value = queue->points.back().second;
            if (values[queue->id] != value)
            {
                values[queue->id] = value;
                controllerUpdates.push_back (queue->id);
            }
        }
        // Also picks up ids that reopen left here, so restored values reach the controller after
        // the first block. The pairs are copied to let the controller be called without the lock.
        for (auto id : controllerUpdates)
            updates.emplace_back (id, values[id]);
        controllerUpdates.clear();
    }
    // Has to come after the output queues were read. Without it the next block would repeat these
    // changes and notes.
    host->input.queues.clear();
    host->output.queues.clear();
    host->events.list.clear();

    // The host's interface thread brings the edit controller to the host's values.
    for (const auto& [id, value] : updates)
        controller->setParamNormalized (id, value);
    return peak;
}

const std::vector<float>& Instance::lastBlock() const { return host->left; }

float Instance::runBlocks (int count)
{
    float peak = 0.0f;
    for (int i = 0; i < count; ++i)
        peak = std::max (peak, runBlock());
    return peak;
}

std::vector<char> Instance::componentState()
{
    Stream state;
    component->getState (&state);
    return state.data;
}

// Both states are fetched before the lock is taken, so the plug-in is not called while it is held.
// A controller that gives no state leaves that part empty, which loadState takes as nothing to
// restore.
SavedState Instance::save()
{
    SavedState saved;
    saved.component = componentState();
    Stream controllerState;
    if (controller->getState (&controllerState) == kResultOk)
        saved.controller = controllerState.data;
    const std::lock_guard<std::mutex> guard (lock);
    saved.hostValues = values;
    saved.program = lastProgram;
    return saved;
}

// The program goes to the controller alone, not into the processor's queue. The values are only
// queued here, so although loadState comes last in this method, the processor gets them on top of
// the state with the next runBlock. Ids this instance does not know, or whose value already
// agrees, are skipped.
void Instance::reopen (const SavedState& state)
{
    if (state.program >= 0)
    {
        lastProgram = state.program;
        controller->setParamNormalized (programParam, (ParamValue) ((float) state.program / (float) (programCount - 1)));
    }

    {
        const std::lock_guard<std::mutex> guard (lock);
        for (const auto& [id, value] : state.hostValues)
        {
            if (values.count (id) == 0 || values[id] == value)
                continue;
            values[id] = value;
            queued.emplace_back (id, value);
            controllerUpdates.push_back (id);
        }
    }

    loadState (state);
}

void Instance::loadState (const SavedState& state)
{
    Stream componentState (state.component);
    component->setState (&componentState);
    // Both halves read the same component bytes; the component's reading moved pos, so it is set
    // back for the controller. The controller's own state follows, after the component's.
    componentState.pos = 0;
    controller->setComponentState (&componentState);
    if (! state.controller.empty())
    {
        Stream controllerState (state.controller);
        controller->setState (&controllerState);
    }
}

std::map<std::string, double> Instance::processorValues()
{
    const auto bytes = componentState();
    const std::string text (bytes.begin(), bytes.end());
    std::map<std::string, double> result;
    // Matches only elements with id directly followed by value and nothing after it. An id that
    // occurs twice keeps its last value, and std::stod throws on text that is no number.
    static const std::regex param (R"re(<PARAM id="([^"]+)" value="([^"]+)"/>)re");
    for (auto it = std::sregex_iterator (text.begin(), text.end(), param); it != std::sregex_iterator(); ++it)
        result[(*it)[1].str()] = std::stod ((*it)[2].str());
    return result;
}

std::pair<int, int> Instance::processorPreset()
{
    const auto bytes = componentState();
    const std::string text (bytes.begin(), bytes.end());
    // Needs mat directly before pre within the opening tag. The pattern accepts negative numbers,
    // so a result of -1 can be a stored index as well as the sign of no match.
    static const std::regex root (R"re(<QueltoState[^>]* mat="(-?[0-9]+)" pre="(-?[0-9]+)")re");
    std::smatch match;
    if (! std::regex_search (text, match, root))
        return { -1, -1 };
    return { std::stoi (match[1].str()), std::stoi (match[2].str()) };
}

ParamValue Instance::controllerValue (ParamID id) const { return controller->getParamNormalized (id); }

ParamValue Instance::hostValue (ParamID id)
{
    const std::lock_guard<std::mutex> guard (lock);
    return values[id];
}

} // namespace vst3host
