#pragma once
// MIDI input thread, message thread and control thread configure it; the audio thread only
// try-locks it: MIDI ports, the external-clock follower, the audio tempo follower and clock output.

#include "midi/TrackMidiEvent.h"
#include "platform/RecursivePriorityMutex.h"
#include <JuceHeader.h>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class MidiServices
{
public:
    static constexpr int surfaceSlotCount = 6;
    static constexpr int trackRingSlots = 256;

    struct TrackEvent
    {
        uint8_t type = 0;      // 1 note-on, 2 note-off, 3 all notes off
        uint8_t channel = 1;   // 1..16
        uint8_t note = 0;
        uint8_t velocity = 0;
        uint32_t portHash = 0;
    };

    struct SurfaceSlot
    {
        juce::String surface { "none" };
        juce::String input { "none" };
        juce::String output { "none" };
    };

    struct OutputPort
    {
        juce::String id;
        std::unique_ptr<juce::MidiOutput> port;
        bool trackMidi = false;
        bool sync = false;
    };

    MidiServices();
    ~MidiServices();

    // Ends a stalled external clock and publishes its tempo and active flag.
    // Audio thread: try-locks the clock lock and skips the work when it is busy.
    void checkClockTimeout (double nowSeconds) noexcept;

    // Follows onsets of the chosen input pair while the follower runs; decays the activity otherwise.
    // Audio thread: no lock, no allocation.
    void processTempoFollowerInput (const float* const* inputs, int numInputs, int numSamples, double sampleRate) noexcept;

    // Sends start, stop, continue, song position and 24 clock ticks per beat to the sync outputs.
    // Audio thread: try-locks the port lock and skips the sends when it is busy.
    void sendClockForBlock (bool playing, double bpm, double beats, int numSamples, double sampleRate) noexcept;

    // Sends a block's MIDI to every open output that carries track MIDI.
    // Audio thread: try-locks the port lock and counts a miss when it is busy.
    void sendTrackMidiToOutputs (const juce::MidiBuffer& midi) noexcept;

    // Moves pending track events into out (at most maxEvents); returns the number written.
    // Audio thread: no lock, no allocation.
    int drainTrackEvents (TrackMidiEvent* out, int maxEvents) noexcept;

    // Queues one track event from the MIDI input thread; false when the ring is full.
    bool pushTrackEvent (const TrackEvent& e) noexcept;

    orvantix::platform::RecursivePriorityMutex portLock;
    orvantix::platform::RecursivePriorityMutex learnLock;
    std::atomic<uint64_t> portLockMisses { 0 };
    std::vector<OutputPort> outputs;
    SurfaceSlot surfaces[surfaceSlotCount];

    // Tempo follower (read without a lock by the audio thread and by status reports).
    std::atomic<bool> followerEnabled { false };
    std::atomic<bool> followerRunning { false };
    std::atomic<int32_t> followerInputPair { 0 };
    std::atomic<float> followerActivity { 0.0f };
    std::atomic<double> followedBpm { 0.0 };

    // External clock.
    std::atomic<double> clockBpm { 120.0 };
    std::atomic<bool> clockActive { false };
    std::atomic<bool> learnArmed { false };
    std::atomic<double> resyncBeats { 0.0 };
    std::atomic<bool> resyncRequested { false };

private:
    void sendSongPosition (double beats) noexcept;
    void sendClockByte (uint8_t byte) noexcept;

    TrackEvent trackRing[trackRingSlots];
    std::atomic<uint32_t> trackWrite { 0 }, trackRead { 0 };

    juce::SpinLock clockLock;
    double lastTickSeconds = 0.0;
    bool tickSeen = false;
    bool clockStopped = true;
    int acceptedBeats = 0;
    double lastGoodBpm = 120.0;
    double measuredBpm = 120.0;

    // Clock output state (audio thread only).
    bool wasPlaying = false;
    double tickPhase = 0.0;

    // Tempo follower state (audio thread only).
    double lastOnsetSeconds = -1.0;
    double followerClock = 0.0;
    double intervals[8] {};
    int intervalCount = 0, intervalNext = 0;
};
