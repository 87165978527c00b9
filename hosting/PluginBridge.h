#pragma once
// One device slot: the handle through which the engine drives an external plug-in or a built-in
// device. Structural calls come from the message thread (installs also from load-pool threads);
// processBlock and setParamRealtime come from the audio or render thread and only try the lock.
// The methods documented as message-thread only check it (platform/ThreadContract.h).

#include <JuceHeader.h>
#include "builtin/common/HardwareInsert.h"
#include "hosting/PluginIdentity.h"
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class PluginBridge : public juce::AudioProcessorListener
{
public:
    class EditorWindow;

    enum class Lifecycle : juce::uint8 { Empty = 0, Loaded = 1, Prepared = 2, LaidOut = 3 };

    enum FaultBits : int
    {
        faultThrew = 1,          // the device threw out of its audio processing
        faultNotPrepared = 2,    // a process call arrived before prepare
        faultStateTooLarge = 4,  // a state chunk over 4 MiB was refused
        faultStateBase64 = 8,    // a state chunk was not valid base64
        faultUnloadRefused = 16  // an unload was refused while a process call was active
    };

    static constexpr size_t maxStateBytes = 4 * 1024 * 1024;

    /** An external plug-in instantiated on the message thread, not yet installed in a slot. */
    struct PendingInstance
    {
        std::unique_ptr<juce::AudioPluginInstance> instance;
        juce::File file;
        juce::String classId, vendor, version;
        juce::String error; // set when instantiation failed
    };

    /** What the reports say of the slot's device (status, list_params, the instance list), kept when a device is
        installed or unloaded and when it reports changed parameters (refreshParamKeys), so that no report takes the
        slot's lock, which the audio thread must find free. Immutable once published. */
    struct Report
    {
        juce::String name;                     // the device's getName(); empty without a device
        juce::String classId, vendor, version; // identity of an external plug-in; empty for built-ins

        struct Param
        {
            // The device's own parameter, whose value and text are read live. Only the message thread, which
            // alone replaces the device, may use it.
            juce::AudioProcessorParameter* param = nullptr;
            juce::String id, name;
            int numSteps = 0;
            juce::StringArray choices;
        };
        std::vector<Param> params; // the device's order, without its MIDI controller pseudo-parameters
    };

    PluginBridge();
    ~PluginBridge() override;

    /** The report of the device installed now; never null. Any thread but the audio thread. */
    std::shared_ptr<const Report> report() const;

    /** Adds the plug-in formats of this platform (VST3). */
    void addDefaultFormats();

    /** Before the slot's first device: the rate and block a device is installed at until the next prepare, and where
        a processor taken out of the slot goes, because the audio thread may still be inside it (the engine hands it
        to its deferred-delete queue; unset, it is released at once). Message thread. */
    void setFormat (double newSampleRate, int newBlockSize) noexcept;
    void setRetirement (std::function<void (std::shared_ptr<juce::AudioProcessor>)> retire);

    // What the mixer, the latency and the reports read, on any thread and without the lock.
    /** A device is installed and prepared; acquire, so what the install wrote is seen. */
    bool isLoaded() const noexcept { return loaded.load (std::memory_order_acquire); }
    /** The device's kind has a sidechain bus (an External device's is its hardware return). */
    bool takesSidechain() const noexcept { return sidechainCapable; }
    /** The device is a MIDI effect (the master insert runs it so). */
    bool isMidiEffect() const noexcept { return midiEffect.load (std::memory_order_relaxed); }
    /** The delay the device reports, in samples. */
    int latency() const noexcept { return latencySamples.load (std::memory_order_acquire); }
    /** The FaultBits raised so far. */
    int faultBits() const noexcept { return faults.load (std::memory_order_acquire); }
    bool sandboxed() const noexcept { return sandbox.load (std::memory_order_acquire); }
    void setSandboxed (bool on) noexcept { sandbox.store (on); }
    /** The message thread's timer: whether the latency changed, or the parameter info, since it last asked. */
    bool takeLatencyChanged() noexcept { return latencyChanged.exchange (false, std::memory_order_acq_rel); }
    bool takeParamInfoChanged() noexcept { return paramInfoChanged.exchange (false, std::memory_order_acq_rel); }

    // The message thread, which alone installs and removes the device, reads what is installed without the lock.
    /** The installed device, null without one; valid for the rest of the message thread's job. */
    juce::AudioProcessor* deviceOnMessageThread() const noexcept { return processor.get(); }
    /** The built-in device's kind (trimmed, lower-case), empty for a hosted plug-in or none. */
    const juce::String& kind() const noexcept { return builtinKind; }
    /** The full path of the hosted plug-in installed, empty otherwise. */
    const juce::String& pluginPath() const noexcept { return loadedPath; }
    /** The hosted plug-in's identity, empty for a built-in device or none. */
    PluginIdentity identity() const { return { classId, vendor, version }; }
    /** The block the device was last prepared for. */
    int preparedBlockSize() const noexcept { return blockSize; }

    /** The device's open editor window, null when none is open; the slot keeps one and closes it (deleting it on
        this thread). Message thread. */
    EditorWindow* editor() const noexcept { return editorWindow.get(); }
    void keepEditor (std::unique_ptr<EditorWindow> window);
    void dropEditor();

    /** Loads an external plug-in; empty on success, else the error text. Message thread only:
        JUCE creates and prepares hosted VST3 instances through the message thread (a posted
        creation, a MessageManagerLock in prepareToPlay), so a load elsewhere is refused at once
        rather than risk waiting on a message thread that waits for us. */
    juce::String loadPlugin (const juce::File& file);

    /** First half of a load: finds and instantiates the plug-in. Message thread only; the slot
        itself is not touched. */
    PendingInstance instantiate (const juce::File& file);

    /** Second half of a load: unloads the slot and installs, lays out and prepares the instance.
        Message thread only, for the reason loadPlugin gives (elsewhere the instance is left in
        `pending`); a failed instantiation leaves the slot empty and returns its error. */
    juce::String installInstance (PendingInstance& pending);

    /** Creates a built-in device of the kind; an unknown kind keeps the slot as it was. Message thread. */
    juce::String loadBuiltin (const juce::String& kind);

    /** Makes this slot, which no registry holds yet, a copy of the built-in device in `source`: the same kind, bus
        layout and state, prepared for the same rate and block, reading the transport through `playHead`. An external
        plug-in, or a built-in whose state names outside data, is not copied (the reason is returned). The thread
        of an offline render while no other thread runs `source`. */
    juce::String loadCopyOf (PluginBridge& source, juce::AudioPlayHead* playHead);

    void prepare (double newSampleRate, int newBlockSize);

    /** Clears the device's processing state (tails, delay lines, held voices), keeping its parameters and
        preparation. Any thread that may run the device while no other does (a render between passes). */
    void reset();

    /** The device stops: releaseResources, then back to Loaded. */
    void release();

    /** Lays the installed device out for the engine's channel counts (bus codes, as layoutCodeFor gives them), with
        its sidechain bus in stereo when its kind takes one, and hands a built-in device the engine's play head, under
        the slot's lock. Nothing without a device. Message thread. */
    void layOutForEngine (int mainIn, int mainOut, juce::AudioPlayHead* playHead);

    /** Caller holds `lock`. Bus channel counts: 2 stereo, 1 mono, n > 2 discrete, 0 disabled;
        sidechain 0 none, 1 mono, anything else stereo. */
    juce::String applyBusesLayoutLocked (int mainIn, int mainOut, int sidechain);

    /** The bus code for a device channel count: up to 2 as it is, then 4, 6 or 8; none or more than 8 is stereo. */
    static int layoutCodeFor (int channels);

    /** Audio, render or message thread (flush block). Never blocks: a busy slot leaves the block
        untouched and returns false, so that the caller can keep the block's MIDI for the next one; allocates
        only when a device has more than 8 channels or a longer block than prepared.
        A hosted plug-in gets an all-notes-off or all-sound-off at the block's start that later events of
        that instant follow in a call of no samples of its own: such controllers reach a VST3 plug-in as
        parameter changes, which it may apply after the block's note events, so a note sent right after
        the release would die with it. */
    bool processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, const juce::AudioBuffer<float>* sidechain);

    /** Audio or render thread; never blocks. The routing and kind of the External device in the slot: false when the
        slot is busy or holds no such device. */
    bool tryHardwareRouting (HardwareInsert::Routing& routing, HardwareInsert::Kind& kind) noexcept;

    /** Audio or render thread; never blocks: whether the slot's device may talk to hardware, true while the slot is
        busy (the caller then keeps the chain where the hardware buffers are). */
    bool maySendToHardware() noexcept;

    /** Caller holds `lock`. Matches against the parameter names and IDs the slot noted when the
        device was installed, so it builds no strings and allocates nothing: real-time safe. */
    juce::AudioProcessorParameter* findParamLocked (const char* key) const;

    /** Notes the current parameter names and IDs again for findParamLocked and the report. Message thread; the
        engine calls it when a device reported changed parameter info (`paramInfoChanged`). */
    void refreshParamKeys();

    /** Message thread, without the lock: names, IDs, tails and aliases. */
    juce::AudioProcessorParameter* findParamUnlocked (const juce::String& key) const;

    /** Audio or render thread; never blocks: false when the slot was busy and the value was not taken, so that the
        caller can try again with the next block (an unknown parameter or an unusable value is dropped: true). */
    bool setParamRealtime (const char* key, float value);

    /** Message thread: tells the parameter listeners (editors, the host) about the values setParamRealtime set
        since the last call. The audio thread sets values without notifying, because the framework's
        notification takes a lock; this sends it afterwards, once per changed parameter. The engine's timer
        calls it. */
    void notifyRealtimeValues();

    /** A built-in device whose output runs behind its input works its delay out from its settings
        (BuiltinLatencyReport): this takes it up into `latencySamples` and raises `latencyChanged` when it
        differs, as a hosted plug-in's own report does. The message thread reads the device without the lock,
        which the audio thread must find free; another thread (a render, while no block runs) holds it. */
    void takeBuiltinLatency();

    /** A caller's plain value as the parameter's normalised value. Inside 0..1 a value is always
        normalised; a choice parameter takes a value outside 0..1 that lies within 1e-4 of a whole
        number as a choice index (index / (n - 1), 0 for one choice); anything else is clamped to 0..1.
        `error` is null on success, else why the value cannot be used: "non-finite", "empty enum" (a
        choice index for a choice list without entries) or "unknown enum" (an index outside the list).
        Any thread; allocates nothing. */
    struct Normalised
    {
        float value = 0.0f;
        const char* error = nullptr;
    };
    static Normalised plainToNormalised (const juce::AudioProcessorParameter& param, double plain) noexcept;

    /** Restores a base64 state chunk; empty on success (an empty chunk changes nothing). */
    juce::String setStateChunkBase64 (const juce::String& text);

    /** Writes the device's state as base64 into `chunk`; empty on success, else the reason the state
        could not be produced (a process call active, over 4 MiB, the device failed). A slot without a
        device has the empty chunk as its state. Message thread. The state is read without the slot's lock;
        only a hosted plug-in that has not processed since a parameter change is first handed the change
        (handOverParameterChanges). */
    juce::String getStateChunkBase64 (juce::String& chunk);

    void unload();

    // Any thread: a parameter changed, so the device has changes it may not have processed yet.
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override;
    void audioProcessorChanged (juce::AudioProcessor* processor, const ChangeDetails& details) override;

    /** Strict standard base64; false for any other character or a length that is not a multiple of 4. */
    static bool decodeBase64Strict (const juce::String& text, juce::MemoryBlock& out);

private:
    friend struct PluginBridgeTestAccess;

    std::function<void (std::shared_ptr<juce::AudioProcessor>)> retireProcessor;
    juce::AudioPluginFormatManager formatManager;
    juce::SpinLock lock;
    // Raised by setParamRealtime when it set a value; notifyRealtimeValues lowers it.
    std::atomic<bool> realtimeValuesSet { false };
    // Raised by every parameter change, lowered as a process call begins: a hosted plug-in's processor takes the
    // values the host set only with a process call, and this says whether one has run since.
    std::atomic<bool> changesUnprocessed { false };
    std::unique_ptr<juce::AudioProcessor> processor;
    juce::String builtinKind; // written under `lock`
    juce::String classId, vendor, version;
    juce::String loadedPath; // full path of the external plug-in installed, empty otherwise
    bool sidechainCapable = false;
    std::unique_ptr<EditorWindow> editorWindow;
    std::atomic<bool> sandbox { false };
    std::atomic<bool> loaded { false };
    std::atomic<bool> midiEffect { false }; // the audio thread reads it for the master insert
    std::atomic<juce::int32> latencySamples { 0 };
    double sampleRate = 48000.0;
    juce::int32 blockSize = 512;
    std::atomic<juce::int32> faults { 0 };
    std::atomic<bool> latencyChanged { false };
    std::atomic<bool> paramInfoChanged { false }; // raised by audioProcessorChanged, taken by the engine timer
    Lifecycle lifecycle = Lifecycle::Empty;
    juce::int32 activeProcessCalls = 0;
    juce::int32 refusedTransitions = 0;
    juce::int32 acceptedTransitions = 0;
    juce::AudioBuffer<float> sidechainScratch;

    // What findParamLocked compares a key with, per parameter in the processor's order.
    struct ParamKey
    {
        juce::AudioProcessorParameter* param = nullptr;
        std::string name; // getName (64)
        std::string id;   // the parameter ID, empty when the parameter has none
    };
    static std::vector<ParamKey> paramKeysOf (juce::AudioProcessor* device);
    std::vector<ParamKey> paramKeys; // replaced under `lock`
    bool hostedPlugin = false;       // an external plug-in is installed; written under `lock`
    // The installed device as a hardware insert, null for any other device; written under `lock`, as the cached
    // latency and the device are.
    HardwareInsert* hardwareInsert = nullptr;
    // Message thread: the values the listeners last heard of, for the processor they belong to.
    const juce::AudioProcessor* notifiedFor = nullptr;
    std::vector<float> notifiedValues;

    // Audio thread, `lock` held: the events of the block's first instant up to its last all-notes-off
    // or all-sound-off that other events follow (0 when there is none), and the two-call processing
    // of such a block, in scratch MIDI buffers sized with the audio scratch.
    static int releaseHeadLength (const juce::MidiBuffer& midi) noexcept;
    void processReleaseFirst (juce::AudioProcessor& device, juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi, int head);
    static constexpr int midiScratchBytes = 4096;
    juce::MidiBuffer releaseHead, afterRelease;

    // What a report says of this device and identity; built before a device is installed or, on the message thread,
    // from the installed one, never under the lock.
    static std::shared_ptr<const Report> makeReport (juce::AudioProcessor* device, const juce::String& classId,
                                                     const juce::String& vendor, const juce::String& version);
    void publishReport (std::shared_ptr<const Report> fresh);
    std::shared_ptr<const Report> currentReport; // read and replaced only with std::atomic_load and std::atomic_store

    enum class Transition { load, prepare, layout, release, beginProcess, endProcess, unload };
    bool transition (Transition t);
    void refreshCachedLocked();
    // Caller holds `lock`, no process call active: a hosted plug-in is handed the parameter changes it has not
    // processed, in a silent call of one sample.
    void flushParameterChangesLocked();
    // Message thread, before the state of a hosted plug-in is read: changes it has not processed reach it. A device
    // the audio thread runs takes them with its next block, awaited for at most the length of one; an idle device
    // gets the flush call under the lock. False when a process call of this thread is inside the device.
    bool handOverParameterChanges();
    void sizeScratchLocked();
    juce::String installBuiltin (const juce::String& kind);
    void retire (std::unique_ptr<juce::AudioProcessor> old);
    void closeEditorWindow();

    JUCE_DECLARE_NON_COPYABLE (PluginBridge)
};

/** A device's own editor in a desktop window. Message thread only. */
class PluginBridge::EditorWindow : public juce::DocumentWindow
{
public:
    /** `onClose` runs when the close button is pressed; without one the button stops the message loop. */
    EditorWindow (const juce::String& title, std::function<void()> onClose);
    ~EditorWindow() override;

    /** Posted, never run inside the button's callback, so the handler may delete this window. */
    void closeButtonPressed() override;

private:
    std::function<void()> closeHandler;
};

namespace ChannelLayout
{
/** The main input is empty or equals the main output, which has 1, 2, 4, 6 or 8 channels. */
bool isValidMainBusLayout (const juce::AudioProcessor::BusesLayout& layout);

/** The channel set a caller's bus code stands for. */
juce::AudioChannelSet setForCount (int count);
} // namespace ChannelLayout

/** Names of the MIDI controller pseudo-parameters some plug-ins expose. */
bool isMidiCcParameterName (const juce::String& name);
