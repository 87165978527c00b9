#pragma once
// Producers: control, message and render-job threads (never the audio thread). Consumer: the audio thread.

#include <JuceHeader.h>
#include <atomic>
#include <cstdint>
#include <mutex>


// One three-byte live MIDI command for the primary plug-in.
struct LiveNoteCommand
{
    enum Kind : std::uint8_t
    {
        noteOn = 1,
        noteOff = 2,
        allNotesOff = 3,
        controller = 4,
        programChange = 5
    };

    std::uint8_t kind = 0;
    std::uint8_t a = 0; // note, controller number or program
    std::uint8_t b = 0; // velocity or controller value
};

// The 128-slot ring of live commands (127 usable: one slot always stays empty).
// Producers are serialised by a mutex that the consumer never touches, so the audio
// thread reads without locking while any number of non-real-time threads write.
class LiveNoteRing
{
public:
    static constexpr std::uint32_t slotCount = 128;
    static constexpr std::uint32_t indexMask = slotCount - 1;

    // Queues one command; a full ring drops it, counts an overflow and returns false.
    // Takes the producer lock: never call from the audio thread.
    bool push (LiveNoteCommand command);

    // Convenience producers with the clamping every caller needs.
    bool pushNoteOff (int note);
    bool pushAllNotesOff();
    bool pushProgramChange (int program);

    // Audio thread: moves every queued command into `midi` at sample 0, channel 1; returns the count.
    // Takes no lock and allocates only MIDI storage growth.
    int drainInto (juce::MidiBuffer& midi) noexcept;

    std::uint64_t overflowCount() const noexcept { return overflows.load (std::memory_order_relaxed); }
    // Commands waiting for the consumer.
    std::uint32_t pending() const noexcept;

    // Audio thread: the MIDI message one command stands for; false for an unknown kind. No lock, no allocation.
    static bool toMessageBytes (const LiveNoteCommand& command, std::uint8_t (&bytes)[3], int& length) noexcept;

private:
    LiveNoteCommand slots[slotCount];
    std::atomic<std::uint32_t> writeIndex { 0 };
    std::atomic<std::uint32_t> readIndex { 0 };
    std::atomic<std::uint64_t> overflows { 0 };
    std::mutex producerLock;
};

