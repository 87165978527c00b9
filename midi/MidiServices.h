#pragma once
// The engine's MIDI hardware service. The message thread configures it, the MIDI input thread
// feeds it, the control thread polls it and the audio thread sends through it; every function
// says which thread calls it. The audio thread never waits: it only tries the port lock.

#include "midi/MidiClockSchedule.h"
#include "midi/MidiServiceControl.h"
#include "midi/MidiTempoFollower.h"
#include "midi/TrackMidiEvent.h"
#include "platform/MidiPortSystem.h"
#include "platform/RecursivePriorityMutex.h"
#include <JuceHeader.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

// Ports are named by their port id: the device's identifier when it has one, else its name,
// compared as exact, case-sensitive texts. Devices are reached through the platform's MIDI port
// layer (platform/MidiPortSystem.h), whose one MIDI input thread calls handleIncomingMidiMessage.
//
// Locks: the port lock guards the port lists, the surfaces, the remote map and the takeover map; it
// is never held while a device is opened or closed, so a device whose opening or closing waits for
// its own input thread cannot deadlock with that thread (which takes the port lock for every
// message). The learn lock guards the learned source; the tempo follower has its own clock lock.
class MidiServices final : public MidiServiceControl, private orvantix::platform::MidiInputSink
{
public:
    using Mutex = orvantix::platform::RecursivePriorityMutex;

    static constexpr int surfaceSlotCount = 6;
    static constexpr int trackRingSlots = 256;     // at most 255 wait
    static constexpr int remoteRingSlots = 128;    // at most 127 wait
    static constexpr int remoteEventsPerStatus = 32;

    // One configured port and its roles.
    struct PortFlags
    {
        juce::String id, label;
        bool track = false, sync = false, remote = false, mpe = false;
    };

    struct SurfaceSlot
    {
        juce::String surface { "none" };
        juce::String input { "none" };
        juce::String output { "none" };
    };

    struct RemoteBinding
    {
        juce::String source, kind, trackId, instanceId, paramId;
    };

    struct TakeoverState
    {
        bool pickedUp = false;
        float lastIncoming = -1.0f;   // below 0: no message seen yet
    };

    // One message to the controlling application.
    struct RemoteEvent
    {
        juce::String kind, trackId, instanceId, paramId;
        float value01 = 0.0f;
    };

    // One 8-byte record of the track event ring.
    struct TrackEvent
    {
        uint8_t type = 0;      // 1 note-on, 2 note-off, 3 all notes off
        uint8_t channel = 1;   // 1..16
        uint8_t note = 0;
        uint8_t velocity = 0;
        uint32_t portHash = 0;
    };

    struct OpenInput
    {
        juce::String id;
        std::unique_ptr<orvantix::platform::MidiInputPort> port;
    };

    struct OpenOutput
    {
        juce::String id;
        std::unique_ptr<orvantix::platform::MidiOutputPort> port;
    };

    // Adds the backends the service reaches devices through.
    using BackendSetup = std::function<void (orvantix::platform::MidiPortSystem&)>;

    // With the platform's backends (JACK MIDI; the ALSA sequencer where one exists).
    MidiServices();
    explicit MidiServices (const BackendSetup& setup);
    // Closes every port (outside the port lock), then ends the MIDI input thread.
    ~MidiServices() override;

    // ---- Ports, preferences and input dispatch.

    // Replaces the preferences and reconciles the open ports. Message thread. Never fails: a
    // device that cannot be found or opened stays closed.
    void applyPrefs (const juce::var& prefs);

    // Every available input, then every output: [{"id", "name", "direction": "in" | "out"}].
    // Message thread.
    juce::var listDevices() override;

    // The input callback. MIDI input thread (tests may call it from one thread of their own).
    void handleIncomingMidiMessage (const juce::String& portId, const juce::MidiMessage& message) override;

    // Some surface slot other than "none" has this input. Takes the port lock (recursive).
    bool isSurfaceInput (const juce::String& portId);

    // Appends to the remote event ring, or drops the event when 127 wait. MIDI input thread only.
    void pushRemote (const RemoteEvent& event);

    // The oldest waiting remote events, at most 32, as JSON objects. Control thread only.
    juce::var takeRemoteEvents();

    // The midi_services_status payload; takes the remote events it reports. Control thread.
    juce::var statusVar() override;

    // MIDI learn. Control thread.
    void setLearnArmed (bool armed) noexcept override { learnArmed.store (armed, std::memory_order_release); }
    juce::String consumeLearnedSource() override;
    juce::String learnedSourceNow();

    // ---- Remote map, takeover and surfaces.

    // set_midi_remote_map. Message thread, under the port lock.
    void setRemoteMap (const juce::var& bindings) override;
    // Maps one message through the remote map. MIDI input thread.
    void handleRemoteMessage (const juce::MidiMessage& message);
    // The value to send for a control, or -1 to send nothing. MIDI input thread.
    float applyTakeover (const juce::String& key, float incoming, float current);
    // Mackie Control input. MIDI input thread.
    void handleSurfaceMessage (const juce::String& portId, const juce::MidiMessage& message);
    // dump_midi_surface: empty on success, else the error. Message thread.
    juce::String dumpSurface (int slot) override;

    // ---- Track and MPE input.

    // Note-on, note-off and all-notes-off into the track ring; MPE expression into remote events.
    // MIDI input thread.
    void handleTrackMessage (const juce::String& portId, const juce::MidiMessage& message);
    // Queues one record; false when the ring is full. MIDI input thread only (single producer).
    bool pushTrackEvent (const TrackEvent& event) noexcept;
    // Moves at most maxEvents pending records into out as messages; returns the count.
    // Audio thread only (single consumer): no lock, no allocation.
    int drainTrackEvents (TrackMidiEvent* out, int maxEvents) noexcept;

    // ---- Tempo following (the follower's own header says which thread calls what).

    MidiTempoFollower& tempoFollower() noexcept { return follower; }
    const MidiTempoFollower& tempoFollower() const noexcept { return follower; }
    void checkClockTimeout (double nowSeconds) noexcept { follower.checkClockTimeout (nowSeconds); }
    void processTempoFollowerInput (const float* const* inputs, int numInputs, int numSamples, double sampleRate) noexcept
    {
        follower.processTempoFollowerInput (inputs, numInputs, numSamples, sampleRate);
    }

    // ---- MIDI clock, song position and output.

    // The clock generator of one block: resync, start and stop messages and the timing clocks due,
    // to the sync outputs. What a busy port lock keeps from going out is sent by a later block.
    // Audio thread: tries the port lock once, never waits.
    void sendClockForBlock (bool playing, double bpm, double beats, int numSamples, double sampleRate) noexcept;
    // Sends every event of the buffer to the track outputs. Audio thread: an empty buffer tries no
    // lock; a busy port lock loses the block (counted).
    void sendTrackMidiToOutputs (const juce::MidiBuffer& midi) noexcept;
    // Sends every event of the buffer to the first open output whose id is portId. Audio thread, as above.
    void sendMidiToPort (const char* portId, const juce::MidiBuffer& midi) noexcept;
    // resync_external_hardware: the position is stored, then the request raised. Control thread.
    // A non-finite position counts as 0; a huge one is limited to the largest song position.
    void requestResync (double beats) noexcept override;

    // The open ports, for reports. Message thread.
    juce::StringArray openInputIds();
    juce::StringArray openOutputIds();
    // The platform layer (tests wait on its delivery).
    orvantix::platform::MidiPortSystem& portSystem() { return *ports; }

private:
    friend struct MidiServicesTestAccess;

    // ---- State. Atomics are read by any thread without a lock.

    std::atomic<uint8_t> takeoverMode { 0 };   // 0 none, 1 pickup, 2 value scaling
    std::atomic<bool> learnArmed { false };
    std::atomic<double> resyncBeats { 0.0 };
    std::atomic<bool> resyncRequested { false };
    std::atomic<uint64_t> portLockMisses { 0 };
    MidiTempoFollower follower;

    Mutex portLock;
    Mutex learnLock;

    // Port lock held: sends to every open output with this id.
    template <typename Fn>
    void forEachOpenOutput (const juce::String& id, Fn&& fn);
    bool tryPortLockForSend() noexcept;
    static void countSend() noexcept;
    void sendBufferTo (orvantix::platform::MidiOutputPort& port, const juce::MidiBuffer& midi) noexcept;
    void handleTransportController (const juce::MidiMessage& message);

    std::unique_ptr<orvantix::platform::MidiPortSystem> ports;

    // Under portLock.
    std::vector<PortFlags> inputEntries, outputEntries;
    std::vector<SurfaceSlot> surfaces;
    std::vector<RemoteBinding> remoteBindings;
    std::vector<OpenInput> openInputs;
    std::vector<OpenOutput> openOutputs;
    std::map<juce::String, TakeoverState> takeover;

    // Under learnLock.
    juce::String learnedSource;

    // Track event ring: the MIDI input thread writes, the audio thread reads.
    TrackEvent trackRing[trackRingSlots];
    std::atomic<uint32_t> trackWrite { 0 }, trackRead { 0 };

    // Remote event ring: the MIDI input thread writes, the control thread reads.
    RemoteEvent remoteRing[remoteRingSlots];
    std::atomic<uint32_t> remoteWrite { 0 }, remoteRead { 0 };

    // Clock output: audio thread only.
    MidiClockSchedule clockSchedule;

    JUCE_DECLARE_NON_COPYABLE (MidiServices)
};
