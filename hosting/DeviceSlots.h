#pragma once
// The engine's device slots by instance id ("" stands for "editor"): the one load road into them, the registry of
// loaded devices the audio thread plays from, their editor windows, the plug-in scan, the quarantine list and the
// probe of plug-in bundles before their first load into this process, and what a session apply last gave each slot.
//
// Threads: the message thread, unless a method says otherwise. The control thread may call setSandboxMode and the
// quarantine commands; load-pool threads run the scan's probes (probeBeforeLoad); any non-audio thread may read
// currentRegistry, isLoaded, sandboxed and loadErrors. The audio thread (or a render thread while the callback is
// held) calls only pickUpRegistry and the static noexcept reads of a slot: no blocking lock, no allocation.
//
// The audio thread's registry copy lives here beside the published one: taking it over needs the publication's
// lock, which no other part has to see.

#include "hosting/PluginControl.h"
#include "hosting/PluginProbe.h"
#include "hosting/PluginScanPolicy.h"
#include "hosting/RtPluginRegistry.h"
#include "platform/RecursivePriorityMutex.h"
#include "platform/WorkerPool.h"
#include "rt/RtPublished.h"
#include "session/SessionIR.h"

#include <JuceHeader.h>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <vector>

class PluginBridge;

class DeviceSlots final : public PluginControl
{
public:
    // What the slots ask of the engine that owns them, given once at construction. Each is called on the thread of
    // the slot method that needs it (the message thread).
    struct EngineLinks
    {
        // Stops the transport before a device is loaded into "editor".
        std::function<void()> stopTransport;
        // The open audio device's sample rate and block size; false when no device is open.
        std::function<bool (double& sampleRate, int& blockSize)> openDeviceFormat;
        // The rate and block size the engine was last prepared for, given to a new slot.
        std::function<void (double& sampleRate, int& blockSize)> preparedFormat;
        // The engine's input and output channel counts, which a slot's main buses follow.
        std::function<void (int& inputs, int& outputs)> channelCounts;
        // A device was unloaded: the notes the primary sequence held on it are to be released.
        std::function<void()> deviceUnloaded;
        // The transport as built-in devices that follow the beat read it.
        juce::AudioPlayHead* playHead = nullptr;
    };

    enum class ProbeOutcome { loadable, quarantined, unavailable };

    explicit DeviceSlots (EngineLinks links);
    ~DeviceSlots();

    // ---- Where the slots keep their files. Start-up, before any command.

    // The quarantine list; the probe verdicts are kept beside it.
    void setQuarantineFile (const juce::File& file) { quarantineFile = file; }
    // The bundled plug-ins folder the scan looks in first.
    void setIncludedPluginsDir (const juce::File& folder) { includedPluginsDir = folder; }
    // The program that probes unseen plug-in bundles (beside this executable unless set).
    void setProbeProgram (const juce::File& program) { probeProgram = program; }
    // Whether the program was started to show the editor: closing the last editor window then ends it. Any thread.
    void setEditorWanted (bool wanted) { editorWanted.store (wanted); }

    // The engine's shutdown: asks the load pool's jobs to stop, then waits for them (the jobs use the slots).
    void requestLoadStop() { loadPool.requestStop(); }
    void shutdownLoads() { loadPool.shutdown(); }

    // ---- The instance map.

    // The slot of that id, or null.
    PluginBridge* findPlugin (const juce::String& id) override;
    // The loaded "editor" slot, else the first loaded slot in id order, else the "editor" slot (may be null).
    PluginBridge* primaryPlugin() override;
    // The slot of that id, created empty (and published) when missing.
    std::shared_ptr<PluginBridge> ensurePlugin (const juce::String& id);
    // The ids of every slot, in id order.
    std::vector<juce::String> instanceIds() const;
    // Whether any device of the published registry is loaded. Any non-audio thread.
    bool isLoaded() const;

    // ---- Loads and unloads.

    // Loads an external plug-in into the slot (quarantine check first); empty on success, else the error.
    juce::String loadPlugin (const juce::File& file, const juce::String& id);
    // Creates a built-in device of the kind in the slot; an unknown kind keeps what the slot held.
    juce::String loadBuiltin (const juce::String& kind, const juce::String& id);
    // The load_plugin road: "builtin:<kind>" (prefix in any case) creates a built-in device, any other
    // path names an external plug-in file (see PluginScanPolicy::pluginFileFor); an empty path is refused.
    // A load that fails into a new instance id leaves no instance behind.
    juce::String loadDevice (const juce::String& path, const juce::String& id) override;
    // Unloads the slot; "editor" keeps its (empty) entry, any other id is removed. Always empty.
    juce::String unloadPlugin (const juce::String& id) override;
    // Unloads every device, empties the map and publishes the empty registry. The audio callback must be detached:
    // its registry copy goes to the deferred-delete queue with the devices.
    void unloadAll();
    // Control thread: the sandbox mode of every slot, present and future.
    void setSandboxMode (bool on) override;
    bool sandboxed() const noexcept { return sandboxMode.load (std::memory_order_acquire); }
    // Makes the instance the target of live MIDI (empty: "editor") and publishes the registry; empty on success, else
    // why it was refused (an instance id no slot has).
    juce::String setNoteTarget (const juce::String& id) override;

    // ---- Every slot at once.

    // Prepares every slot for this rate and block size and lays it out for the engine's channels.
    void prepareBridges (double newSampleRate, int newBlockSize);
    void releaseBridges();
    // Whether a slot's device reported a new latency since the last call (the flags are cleared); a built-in
    // device's latency is first worked out again from its settings (PluginBridge::takeBuiltinLatency).
    bool takeLatencyChangedFlags();
    // Slots whose device reported changed parameter info note their parameter names again, and every slot
    // tells its parameter listeners of the values the audio thread set.
    void refreshChangedParamKeys();

    // ---- The registry.

    // Builds and publishes a registry of the slots and the note target; the audio thread takes it only once it plays
    // a graph of generation `needsGraph` or later (0: at once).
    void publishPluginRegistry (uint64_t needsGraph = 0);
    // The generation of the registry published last. Message thread.
    uint64_t publishedRegistryGeneration() const noexcept { return registryGeneration; }
    // A copy of the published registry. Non-real-time readers.
    std::shared_ptr<const RtPluginRegistry> currentRegistry() const;
    // Audio thread: takes over the newest published registry when its lock is free (else keeps the one it has) and
    // returns it. No blocking lock, no allocation.
    const RtPluginRegistry* pickUpRegistry() noexcept;
    // Audio thread, for a pick-up that pairs the registry with a graph: `out` takes a share of the published registry
    // when its lock is free (false: busy, `out` unchanged); `adoptRegistry` makes one the audio thread's copy, the
    // one it replaces going to the deferred-delete queue; `audioRegistryCopy` is that copy. No blocking lock, no
    // allocation, frees nothing.
    bool peekRegistry (std::shared_ptr<const RtPluginRegistry>& out) const noexcept;
    void adoptRegistry (std::shared_ptr<const RtPluginRegistry>& next) noexcept;
    const std::shared_ptr<const RtPluginRegistry>& audioRegistryCopy() const noexcept { return audioRegistry; }
    // The registry's primary device: the loaded "editor" device, else the first loaded one in registry order (a
    // retiring one never), else null. Any thread; no lock.
    static PluginBridge* primaryOf (const RtPluginRegistry& registry) noexcept;

    // ---- Editor windows.

    // Opens or raises the slot's editor window (unknown ids: the primary plug-in).
    void openEditor (const juce::String& id) override;
    void closeEditor (const juce::String& id) override;

    // ---- Scan, quarantine and probe.

    // The bundles of the included-plugins folder and the VST3 folders.
    juce::var scanPlugins() override;
    // Control thread: the quarantine list, written to the quarantine file on every change. A "builtin:" path is
    // refused with the error text; an empty path is ignored.
    juce::String quarantinePluginPath (const juce::String& path) override;
    void clearPluginQuarantine (const juce::String& path) override;
    juce::var listPluginQuarantine() const override;
    // Start-up: replaces the list by the content of the quarantine file, and the probe verdicts by theirs.
    void readQuarantineFile();
    // Whether a plug-in file may be loaded into this process. A bundle not seen before (or changed
    // since) is first opened and instantiated by the probe program in a child process; a crash, hang
    // or failure there quarantines its path with that reason. `unavailable` when the probe could not
    // run, with the reason. Message thread or a load-pool thread.
    ProbeOutcome probeBeforeLoad (const juce::File& file, juce::String& unavailableReason);

    // ---- Session devices.

    // Brings the slots in line with the devices of the session's chains (whose identity fields it fills in):
    // creates built-in devices, loads external plug-ins prepared for this rate and block size, restores state and
    // parameters (only what changed since the last apply), unloads the slots no device names ("editor" excepted).
    // With `retiring`, those slots are instead kept, loaded and marked retiring in the registry, and their ids go
    // there: the caller unloads them with unloadRetiring once the audio thread plays a graph without them. The
    // registry is then published once, when every slot is ready, for the audio thread to take only with the graph
    // of generation `needsGraph`: no block plays a device of the new session before its graph, nor runs one that is
    // half set up as the primary device.
    void syncDevices (const juce::Array<SessionDeviceIR*>& devices, double rate, int block,
                      std::vector<juce::String>* retiring = nullptr, uint64_t needsGraph = 0);
    // Unloads the slots syncDevices kept retiring, in one publication of the registry that the audio thread takes
    // once it plays a graph of generation `needsGraph` or later.
    void unloadRetiring (const std::vector<juce::String>& ids, uint64_t needsGraph);
    // The load and state errors of the last session apply by instance id. Any non-audio thread.
    std::map<juce::String, juce::String> loadErrors() const;

    // ---- Reads of one slot for the engine's blocks and reports.

    // Audio thread: an acquire load, no lock.
    static bool isBridgeLoaded (const PluginBridge& bridge) noexcept;
    // Audio thread: no blocking lock, no allocation.
    static bool bridgeIsMidiEffect (const PluginBridge& bridge) noexcept;
    static juce::String bridgeProcessorName (const PluginBridge& bridge);
    static bool bridgeEditorOpen (const PluginBridge& bridge);
    // The slot's name, editor, latency, sandbox, fault and identity keys of the full status. Never takes its lock.
    static void addInstanceReport (const PluginBridge& bridge, juce::DynamicObject& item);

private:
    friend struct DeviceSlotsTestAccess;
    using Mutex = orvantix::platform::RecursivePriorityMutex;

    // What a session apply last gave a slot, so an unchanged device is not restored again.
    struct AppliedDeviceStateFp
    {
        juce::String path;
        juce::String stateChunkHash;
        juce::String paramsHash;
    };

    // The one road of a device into a slot by command (load_plugin, --vst3): a refusal answered before
    // anything changes, the transport stopped for "editor", the editor window closed, `load`, then
    // prepare for the open audio device, bus layout for the engine's channels and publication.
    juce::String loadIntoSlot (const juce::String& id, const juce::String& refusal,
                               const std::function<juce::String (PluginBridge&)>& load);
    // Takes the slot of that key out of the instance map and the applied states and publishes the
    // registry; the slot itself is freed through the deferred-delete queue.
    void removeSlot (const juce::String& key);
    // Prepares a slot for this rate and block size, then lays it out as layOutForEngine does.
    void prepareAndLayOut (PluginBridge& slot, double newSampleRate, int newBlockSize);
    // A loaded slot's main buses sized for the engine's channel counts, with a stereo sidechain for the
    // devices that take one; a layout the device refuses is dropped (it keeps the one it had).
    void layOutForEngine (PluginBridge& slot);
    // Where the probe verdicts are kept: beside the quarantine file, or nowhere without one.
    juce::File probeVerdictsFile() const;

    const EngineLinks engine;
    std::map<juce::String, std::shared_ptr<PluginBridge>> plugins; // "" stands for "editor"
    orvantix::platform::WorkerPool loadPool;   // parallel plug-in probes; shut down by signal and join
    std::mutex instancesLock;                  // guards the map against the control thread's sandbox switch
    juce::File includedPluginsDir;
    juce::File quarantineFile;
    std::map<juce::String, AppliedDeviceStateFp> appliedDeviceState;
    std::map<juce::String, juce::String> deviceLoadErrors;
    mutable Mutex deviceLoadErrorsLock;
    juce::String noteTargetId { "editor" };
    RtPublished<const RtPluginRegistry> publishedRegistry;
    std::shared_ptr<const RtPluginRegistry> audioRegistry;   // audio thread only
    uint64_t registryGeneration = 0;                         // message thread: the last one published
    std::set<juce::String> retiringSlots;                    // message thread: kept until the new graph plays
    uint64_t batchNeedsGraph = 0;                            // message thread: for the publications of one unload batch
    bool batchPublishes = true;
    std::atomic<bool> editorWanted { false };
    std::atomic<bool> sandboxMode { false };
    PluginScanPolicy::Orchestrator quarantine;
    // The probe of unseen plug-in bundles: its program, its time limit and the verdicts it gave.
    juce::File probeProgram { juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile (PluginProbe::programName) };
    int probeTimeLimitMs = PluginProbe::defaultTimeLimitMs;
    PluginProbe::VerdictCache probeVerdicts;

    JUCE_DECLARE_NON_COPYABLE (DeviceSlots)
};
