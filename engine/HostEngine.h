#pragma once
// The one engine object of orvantix-host. Built, unloaded and destroyed on the message thread;
// the audio device thread runs its callback. Its state lives in its parts, each a private member whose own header
// says which thread may touch it, reached through an accessor; the methods forward to the part that does the work
// or orchestrate several. The methods documented as message-thread only check it (platform/ThreadContract.h).

#include "engine/AudioDeviceState.h"
#include "engine/EngineBlockSides.h"
#include "engine/EngineControllers.h"
#include "engine/EngineMeters.h"
#include "engine/LiveInput.h"
#include "engine/Recorder.h"
#include "hosting/DeviceSlots.h"
#include "hosting/RtPluginRegistry.h"
#include "midi/MidiCaptureBuffer.h"
#include "midi/MidiServices.h"
#include "midi/TrackMidiEvent.h"
#include "mix/AudioBlockContext.h"
#include "mix/BlockParts.h"
#include "mix/BlockScratch.h"
#include "mix/MixerGraph.h"
#include "mix/PassSettings.h"
#include "mix/SessionBlock.h"
#include "mix/TrackChains.h"
#include "platform/HeadlessAudioDevice.h"
#include "platform/RecursivePriorityMutex.h"
#include "platform/WorkerPool.h"
#include "playback/AutomationPlayer.h"
#include "playback/AutomationRecorder.h"
#include "playback/ClipScheduler.h"
#include "playback/EngineAutomation.h"
#include "playback/MidiSequence.h"
#include "playback/MidiSequencePlayer.h"
#include "playback/MixerOverride.h"
#include "playback/NoteSequences.h"
#include "playback/ParamAutomationFifo.h"
#include "playback/SampleAnalysis.h"
#include "playback/TransportState.h"
#include "render/OfflineRenderer.h"
#include "render/RecordingDisk.h"
#include "render/RenderJobs.h"
#include "render/RenderRequest.h"
#include "rt/MidiTiming.h"
#include "rt/RtPointerHandoff.h"
#include "session/SessionIR.h"
#include "session/SessionRules.h"
#include "session/SessionState.h"

#include <JuceHeader.h>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class PluginBridge;

class HostEngine final : public juce::AudioIODeviceCallback,
                         public juce::Timer,
                         public TransportControl,
                         public AudioDeviceControl,
                         public StatusReports,
                         public SessionControl,
                         public SampleControl,
                         public AutomationControl,
                         public RecordingControl,
                         public EngineMidiControl
{
public:
    using Mutex = orvantix::platform::RecursivePriorityMutex;

    static constexpr int maxTracks = SessionRules::maxTracks;
    static constexpr int maxGroups = SessionRules::maxGroups;
    static constexpr int maxReturns = SessionRules::maxReturns;
    static constexpr int outputChannels = 16;
    static constexpr int trackMidiEventSlots = 256;
    static constexpr int minimumCapacity = 2048;
    // Room of the block's MIDI buffers, given once at construction: the callback swaps them every block, so no later
    // preparation may as much as look at them while a device runs.
    static constexpr int midiBufferBytes = 8192;

    HostEngine();
    ~HostEngine() override;

    // Stops the transport, detaches from the audio device, unloads every device, releases the
    // clip scheduler and empties the delay rings. Message thread; safe to call again.
    void unload();

    // juce::AudioIODeviceCallback
    // Turns one device input block into one output block. Audio thread: no blocking lock, no
    // allocation except MIDI storage, no I/O.
    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                           int numOutputs, int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;

    // The engine timer, every 50 ms on the message thread.
    void timerCallback() override;

    // ---- Audio device and channels (HostEngineDevice.cpp). Message thread.

    // Reopens the audio device with a new sample rate and block size (0: unchanged) and output and input device
    // names (empty: unchanged). Choosing another device of a side forgets that side's channel choice. Empty on
    // success, else the device's error, after which the transport is stopped.
    juce::String setDevice (double newSampleRate, int newBufferSize, const juce::String& outputDeviceName,
                            const juce::String& inputDeviceName) override;
    // Chooses the channels of one side (bit k: channel k + 1) and applies the choice to the open device; the input
    // side is applied once the input is open. Empty on success, else the device's error.
    juce::String setChannelConfig (bool inputSide, const juce::BigInteger& channels) override;
    // The current device type's output device names, then its input device names, each an object with "name",
    // "isInput", "label" and, once seen, "inputChannels" and "outputChannels".
    juce::var listDevices() override;
    juce::String enableInputChannels();
    // The settling of the input side from the message loop that a device's stop during a take leaves pending (tests
    // settle it at once).
    juce::AsyncUpdater& inputSettle() noexcept { return deferredInputSettle; }
    void disableInputChannels();
    juce::String applyChannelMask (bool inputs);
    void syncRecordInputChannels();

    // ---- Recording to disk (HostEngineRecording.cpp). Message thread.

    // Arms or disarms the input for a track: stores the armed track, derives the recording input from it
    // and opens or closes the device's input side. Empty on success, else the input's error.
    juce::String setInputArmed (bool armed, const juce::String& trackId) override;
    // Opens the input and starts a take into the WAV file at pathText ("~" is the home folder, a relative
    // path is taken from the working folder). Empty on success, else the error.
    juce::String recordStart (const juce::String& pathText, bool startTransport, int bitDepth) override;
    // Stops and finalises the take, compensates the audio path's latency and reports the result object
    // ("ok", "path", "startBeat", ... or "ok" false with "error" and "errorCode").
    juce::var recordStop() override;

    // Prepares every device, the stretch voices, the delay rings and every real-time buffer for
    // this rate and block size. Message thread (or a render thread before a render); throws
    // std::bad_alloc when a buffer cannot be allocated.
    void prepareTransport (double newSampleRate, int newBlockSize);
    // Plans which chains live blocks of the published graph and registry hand to the live workers (see
    // TrackChains::planLiveBlocks); the engine's timer calls it. Message thread.
    void refreshLivePlan();

    // ---- Transport and live controls. Control thread unless noted; none waits for the message thread.

    // Starts the transport when there is something to play (a loaded device, a primary sequence
    // with notes, or an applied session); callers read `playing` afterwards. Message thread.
    void play() override;
    // Stops the transport, releases sounding notes and ends automation touches. Message or render thread.
    void stop() override;
    // Moves the play position: wrapped into the loop while looping and playing, else clamped to the arrangement.
    void seekBeats (double targetBeats) override;
    // The live input: note commands, queued parameters, monitoring, the test tone, master gain and bypass.
    LiveInput& live() noexcept { return liveInput; }
    const LiveInput& live() const noexcept { return liveInput; }
    // What the control commands reach the engine through, built once with the engine.
    EngineControllers& controllers() noexcept { return ownControllers; }
    // Recording to disk: the armed track, the running take and its settings.
    Recorder& recorder() noexcept { return takeRecorder; }
    const Recorder& recorder() const noexcept { return takeRecorder; }
    // The offline renders' admission, cancel and pause of the callback.
    RenderJobs& renders() noexcept { return renderJobs; }
    // The audio device, its channel choices and the input side. Message thread, except as AudioDeviceState says.
    AudioDeviceState& device() noexcept { return audioDevice; }
    const AudioDeviceState& device() const noexcept { return audioDevice; }
    // The transport's values. Any thread.
    TransportState& transport() noexcept { return transportState; }
    const TransportState& transport() const noexcept { return transportState; }
    // Numerator clamped to 1..16, denominator snapped to 1, 2, 4, 8 or 16.
    void setTimeSig (int numerator, int denominator) override;
    // Tempo clamped to 40..300 BPM (120 when not finite).
    void setBpm (double requestedBpm) override;
    // Appends one record to the telemetry file now; empty when it was written, else the failure.
    juce::String flushTelemetry() override;

    // ---- Offline rendering (render/OfflineRenderer.h). The render job's thread.

    // Bounce, stems, freeze and bounce in place, with the callback held for the whole render.
    OfflineRenderer& renderer() noexcept { return offlineRenderer; }

    // ---- Status reports.

    // The light report: atomics and telemetry only, no lock. Control or message thread.
    juce::var getStatusLite (bool includeScope) const override;
    // The full report, devices and audio device included. Message thread.
    juce::var getStatus() override;

    // ---- Automation and note sequences (HostEngineAutomation.cpp).

    // The primary and track sequences' publication, the primary sequence's player and the release request.
    NoteSequences& sequences() noexcept { return noteSequences; }
    const NoteSequences& sequences() const noexcept { return noteSequences; }

    // set_midi_sequence and clear_midi_sequence: publish a new primary sequence (clearing also releases the notes
    // the old one holds, at the next block). Message thread.
    void setMidiSequence (const juce::var& request) override;
    void clearMidiSequence() override;

    // The automation player with the block's results, and the recorder of touches and points.
    EngineAutomation& automation() noexcept { return engineAutomation; }
    const EngineAutomation& automation() const noexcept { return engineAutomation; }

    // The automation commands. Control thread; record and touches take the session's mutex inside.
    void setAutomationMode (const juce::String& mode) override;
    juce::String getAutomationMode() const override;
    void reenableAutomation (int32_t laneId) override;
    AutomationRecorder::Result beginAutomationTouch (int32_t laneId, const juce::var& target) override;
    void endAutomationTouch (int32_t laneId) override;
    AutomationRecorder::Result recordAutomationValue (int32_t laneId, const juce::var& target, double beat, float value) override;

    // The applied session, its lock and revision (see SessionState for who may read it under which lock).
    SessionState& session() noexcept { return sessionState; }
    const SessionState& session() const noexcept { return sessionState; }

    // Session entry points (HostEngineSession.cpp). Message thread; each returns an empty text on
    // success or the refusal text, and a refused call leaves the session and its revision untouched.
    // `report`, when given, receives the entries the document's reader left out and, once applied, what the document
    // names that the session cannot do ("<path>: <reason>"; see SessionReport and reportApplied).
    juce::String setSession (const juce::var& document, SessionReport* report = nullptr) override;
    juce::String patchSession (const juce::var& patch, int64_t revision, int64_t baseRevision,
                               SessionReport* report = nullptr) override;
    // `unmatched`, when given, receives the edit's entries whose id names no track or group.
    juce::String setMixer (const juce::var& edit, juce::StringArray* unmatched = nullptr) override;
    // Makes a checked session the one the engine plays. Message thread, the session's mutex held.
    juce::String applySessionLocked (const SessionIR& checkedSession);
    // What the apply just made of the records the report names: a device that did not load (its load error), a
    // parameter its device does not have, a clip file that could not be opened, a warp mode no stretch mode has.
    // Message thread, the session's mutex held, right after a successful apply (engine/HostEngineSessionReport.cpp).
    void reportApplied (SessionReport& report);

    // ---- Samples and analysis (HostEngineSamples.cpp).

    // Decodes the file whole into the sample store and makes it the clip of the session's insert track
    // (load_sample, --sample). Message thread; empty on success, else the error.
    juce::String loadSample (const juce::File& file) override;
    // The waveform overview of a file (get_sample_peaks). Any non-real-time thread: it reads the file without
    // the message thread and leaves the sample store as it was.
    juce::String getSamplePeaks (const juce::File& file, int bars, juce::var& payload) override;
    // The analysis jobs (analyze_sample, get_analyze_status, cancel_analyze) reach SampleAnalysis through
    // controllers().

    // ---- Device slots (hosting/DeviceSlots.h): the instance map, loads, the registry, editors, scan and quarantine.

    // The commands reach the slots through controllers(); the program and tests through slots().
    DeviceSlots& slots() noexcept { return deviceSlots; }
    const DeviceSlots& slots() const noexcept { return deviceSlots; }
    // Brings the device slots in line with the device chains of the engine's session copy (whose
    // identity fields they fill in), prepared for the open audio device.
    // Message thread, the session's mutex held (engine/HostEngineDeviceSync.cpp).
    // With `retiring`, the slots the session no longer names are kept (retiring) and their ids go there, for
    // DeviceSlots::unloadRetiring once the new graph plays.
    void syncDevicesFromSession (SessionIR& sessionCopy, std::vector<juce::String>* retiring = nullptr, uint64_t needsGraph = 0);
    // Waits until the audio thread plays the graph of this generation, at most graphHandOverWaitMs, and not at all
    // when no block runs. Message thread.
    void awaitGraphInPlay (uint64_t generation);
    static constexpr int graphHandOverWaitMs = 250;

    // ---- MIDI services and capture (engine/HostEngineMidi.cpp).

    // Message thread: set_midi_prefs (the preferences and, when they carry "midiEnvelopeAutoReset", that flag)
    // and set_tempo_follower. The other MIDI service commands reach MidiServices through controllers().
    void setMidiPrefs (const juce::var& prefs) override;
    void setTempoFollower (bool enabled, int pairIndex, bool running) override;
    // The capture commands that read the engine (the status and the discard reach the capture through
    // controllers()). Control thread: they wait for the capture lock, which the audio thread only tries.
    juce::var consumeCaptureMidi() override;
    juce::var drainCaptureMidiAbsolute (bool closeOpen) override;

    // ---- Track chains (TrackChains) and latency (HostEngineLatency.cpp).

    // The session's mix: buses, feeds, sidechain sources, track MIDI, held notes and delay compensation.
    TrackChains& chains() noexcept { return trackChains; }
    const TrackChains& chains() const noexcept { return trackChains; }
    // Recomputes each track's path latency and the engine latency (chains().engineLatency()) from the session copy,
    // and asks for the delay rings to be cleared. Message thread (or a render thread before a render).
    void refreshCachedLatency();
    // The device latency of one chain: the sum of its non-bypassed devices' latencies, each and the sum 0..32768.
    int chainLatency (const juce::Array<SessionDeviceIR>& chain);
    // Whether a device of one of the session's chains (tracks, groups, master) is that bridge. Message thread.
    bool sessionChainsHold (const SessionIR& s, const PluginBridge& bridge);

    // The audio block's own buffers, the graph it plays and the capacity they are prepared for.
    const BlockScratch& block() const noexcept { return blockScratch; }

    // The meters, scope, CPU load, telemetry file and callback timing the reports read.
    EngineMeters& meters() noexcept { return engineMeters; }
    const EngineMeters& meters() const noexcept { return engineMeters; }

    // ---- MIDI services and capture, and the clip scheduler: each with the contract its own header gives.
    MidiServices& midi() noexcept { return midiServices; }
    const MidiServices& midi() const noexcept { return midiServices; }
    MidiCaptureBuffer& capture() noexcept { return midiCapture; }
    // The published graph, the clip voices, the sample store and its prefetch.
    ClipScheduler& scheduler() noexcept { return clipScheduler; }
    const ClipScheduler& scheduler() const noexcept { return clipScheduler; }

private:
    // ---- Members, in construction order ----

    RenderJobs renderJobs;
    TransportState transportState;
    LiveInput liveInput { midiBufferBytes };
    Recorder takeRecorder;
    TransportState::PlayHead enginePlayHead { transportState, renderJobs.runningFlag() };
    AudioDeviceState audioDevice;
    MidiServices midiServices;
    MidiCaptureBuffer midiCapture;
    TrackChains trackChains { midiBufferBytes };
    DeviceSlots deviceSlots { slotLinks() };
    ClipScheduler clipScheduler;
    EngineAutomation engineAutomation;
    EngineMeters engineMeters;
    SessionState sessionState;
    SampleAnalysis sampleAnalysis;
    BlockScratch blockScratch { outputChannels, midiBufferBytes };
    NoteSequences noteSequences;
    // What the live blocks and the render thread's passes work in: the pass settings (a render's Scope sets them for
    // each pass), the parts, the engine's side of the block steps, and the live block steps, which take the live feed
    // and the primary insert. The renderer's passes take the primary insert alone; it comes after every part it uses.
    PassSettings ownPass;
    BlockParts ownParts { transportState, engineAutomation, trackChains, blockScratch, ownPass, liveInput.blockMidi(),
                          &clipScheduler.voices(), &engineMeters.telemetry() };
    EngineBlockSources blockSources { liveInput, takeRecorder, renderJobs };
    EngineLiveFeed liveFeed { audioDevice, liveInput, midiServices, engineMeters.telemetry() };
    EnginePrimaryInsert primaryInsert { liveInput, noteSequences, clipScheduler.voices() };
    SessionBlock liveBlock { ownParts, clipScheduler, noteSequences, blockSources, &liveFeed, &primaryInsert };
    OfflineRenderer offlineRenderer { { renderJobs, ownParts, transportState, trackChains, blockScratch, engineAutomation,
                                        clipScheduler, deviceSlots, noteSequences, sessionState, blockSources, primaryInsert,
                                        midiBufferBytes, outputChannels },
                                      renderLinks() };
    // What the control commands reach: the engine's own families and the parts that implement theirs. After every
    // part it names.
    EngineControllers ownControllers { *this, transportState, *this, *this, *this, *this, sampleAnalysis, *this,
                                       sessionState.mutex(), *this, takeRecorder, offlineRenderer, liveInput, deviceSlots,
                                       midiServices, *this, midiCapture };

    // Settles the input side on the message thread after the device stopped during a take.
    struct DeferredInputSettle final : juce::AsyncUpdater
    {
        explicit DeferredInputSettle (HostEngine& e) : engine (e) {}
        ~DeferredInputSettle() override { cancelPendingUpdate(); }
        void handleAsyncUpdate() override;
        HostEngine& engine;
    } deferredInputSettle { *this };

    // A device that stopped by itself, on a thread of its own (a JACK server that stopped or dropped the engine):
    // the rest of its stop runs on the message thread, and the timer opens the device again once it can.
    struct DeviceRecovery final : juce::AsyncUpdater
    {
        explicit DeviceRecovery (HostEngine& e) : engine (e) {}
        ~DeviceRecovery() override { cancelPendingUpdate(); }
        void handleAsyncUpdate() override;
        HostEngine& engine;
        std::atomic<bool> lost { false };
        // Devices started so far, and how many had started when the device was lost: the message thread learns
        // from these whether a device runs again, never from the lost device, whose own thread is still closing it.
        std::atomic<juce::uint32> starts { 0 }, startsAtLoss { 0 };
        bool startedSinceLoss() const noexcept
        {
            return starts.load (std::memory_order_acquire) != startsAtLoss.load (std::memory_order_acquire);
        }
        juce::AudioDeviceManager::AudioDeviceSetup setup;   // message thread: the setup the device ran with
        juce::String typeName;
        juce::uint32 lastAttemptMs = 0;
        // Message thread: the device's latencies when the take started, which a take whose device was lost is
        // compensated by (the lost device is its own thread's until that thread has closed it).
        int takeInputLatency = 0, takeOutputLatency = 0;
    } deviceRecovery { *this };



    // Steps of one audio block. Each runs on the audio thread: no blocking lock, no allocation
    // except MIDI storage, no I/O. runBlockStart returns false when the block ends early.
    bool runBlockStart (AudioBlockContext& ctx) noexcept;
    void runLiveMidiAndTransport (AudioBlockContext& ctx) noexcept;
    // Drains the track inputs and sends the block's live MIDI and their notes to the track outputs and the capture
    // buffer.
    void echoAndCaptureTrackMidi (const AudioBlockContext& ctx) noexcept;
    // A block with nothing to render still echoes and captures what the track inputs play: a note played into a
    // track input is never lost for want of a session or a plug-in.
    void runIdleTrackMidi (AudioBlockContext& ctx) noexcept;
    void runMasterSection (AudioBlockContext& ctx) noexcept;
    // How a take ends: record_stop (or set_device) stopped it, the audio device stopped under it, or its sink failed
    // and the writer finalised what it held.
    enum class TakeEnd { stopped, deviceStopped, failed };
    // The take's end: stops it, finalises it and compensates latency. From inside the device's own stop
    // notification the input side is left for the message thread to settle afterwards, never reconfigured
    // while the device manager is still stopping the device. A take that ended by itself keeps its result for the
    // next record_stop and shows in the status why it ended and where it is.
    juce::var finishRecording (TakeEnd end);
    // The engine timer's look at the take: one whose sink failed is finished at once.
    void finishTakeThatEnded();
    // What a stop of the device undoes, on the message thread: touches, the take, the devices' preparation. A take
    // the audio thread still feeds ends with the device; one already withdrawn belongs to the stop that withdrew it,
    // unless the device went away by itself (withdrawnTakeToo).
    void stopWithDevice (bool deviceRunsAgain, bool withdrawnTakeToo);
    // The device went away by itself (its stop came on a thread of its own): finished on the message thread, then
    // opened again, as it was, about once a second until it runs (HostEngineDevice.cpp).
    void settleLostDevice();
    void reopenLostDevice();
    // Opens or closes the input side as arming, monitoring and recording ask. Message thread.
    juce::String settleInputSide();
    // Takes the newest published graph and device registry when their locks are free, each only with a partner it
    // fits (engine/SnapshotPairing.h). Audio thread: no blocking lock, no allocation, frees nothing.
    void pickUpGraphAndRegistry (AudioBlockContext& ctx) noexcept;

    // What the device slots ask of the engine: the transport, the audio device and the channel counts.
    DeviceSlots::EngineLinks slotLinks();
    // What the renderer asks of the engine: the transport's stop and preparation, the take, the audio device, the
    // latency and the output gain.
    OfflineRenderer::Links renderLinks();

    // Parts of the live controls, the reports and the master section.
    bool primarySequenceHasNotes();
    void addTransportAndMeters (juce::DynamicObject& report) const;


    // Replaces the published track sequences and the primary sequence (each only when given). Message thread.
    void publishSequences (std::shared_ptr<const std::vector<MidiTrackSequence>> tracks,
                           std::shared_ptr<const MidiSequence> primary);


    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HostEngine)
};
