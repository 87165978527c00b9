#pragma once
// Every note of the engine's outgoing MIDI, remembered whether or not anything records. The audio
// thread feeds it (one try of the capture lock per block); the control thread reads and takes it.

#include "midi/MidiCaptureControl.h"

#include <JuceHeader.h>
#include <vector>

// Notes are kept against a free-running capture clock in beats, one held slot per pitch (the
// channel is not part of a note's identity). At most 512 completed notes stay; when a note
// completes with 512 stored, the oldest 128 go first.
//
// The audio thread never allocates here: the list always has room for 512 notes, and a list taken
// out by a command is replaced by one reserved on the command's thread. A block that finds the lock
// busy loses nothing: its events wait, with their beats, in an audio-side backlog that the next
// block which gets the lock applies first. The commands hold the lock only to swap lists and copy
// a few values; sorting and building replies happen outside it.
class MidiCaptureBuffer final : public MidiCaptureControl
{
public:
    static constexpr int capacity = 512;
    static constexpr int dropWhenFull = 128;
    static constexpr int backlogSlots = 2048;
    static constexpr double minimumLengthBeats = 1.0 / 64.0;

    struct CapturedNote
    {
        int pitch = 0;
        float velocity = 0.0f;
        double startBeat = 0.0;       // capture clock
        double lengthBeats = 0.0;     // at least 1/64
        double transportBeat = 0.0;   // transport beat of the note-on
        bool hadTransport = false;
    };

    MidiCaptureBuffer();

    // Records the note-ons, note-offs and all-notes-off (CC 123 and 120) of one block and advances
    // the capture clock by blockBeats. True when the lock was free and everything held back so far
    // is recorded; false when the block's events wait. Audio thread: one try of the lock, no allocation.
    bool feedBlock (const juce::MidiBuffer& midi, double blockBeats, double transportBeat, bool playing, int numSamples) noexcept;

    // capture_midi_status: {"noteCount", "hasNotes", "clockBeats", "openNotes"}. Control thread.
    juce::var statusVar() override;
    // capture_midi_consume: closes held notes at the capture clock and takes the last phrase (the
    // notes from the last gap of at least gapBeats on); the earlier notes stay. Control thread.
    juce::var consumeLastPhrase (double gapBeats);
    // capture_midi_drain: every completed note in transport beats, and the held ones as open
    // (or closed first when closeOpen). transportBeatNow is the transport's current beat. Control thread.
    juce::var drainAbsolute (bool closeOpen, double transportBeatNow);
    // capture_midi_cancel: forgets every note, held ones included. Control thread.
    void cancel() override;

    // Events the backlog could not hold (a lock held for thousands of blocks). Any thread.
    uint64_t lostEvents() const noexcept { return lost.load (std::memory_order_relaxed); }
    // Room in the list; never below capacity. Tests.
    size_t reservedNotes();

private:
    friend struct MidiCaptureBufferTestAccess;

    // Ends the held note of `pitch` at `beat`. The caller holds the lock.
    void closeOpenUnlocked (int pitch, double beat) noexcept;

    juce::SpinLock lock;

    void closeAllUnlocked (double beat) noexcept;
    static std::vector<CapturedNote> reservedList (size_t room = (size_t) capacity);

    struct PendingEvent
    {
        uint8_t kind = 0;   // 1 note-on, 2 note-off, 3 all notes off
        uint8_t pitch = 0;
        bool playing = false;
        float velocity = 0.0f;
        double beat = 0.0, transportBeat = 0.0;
    };
    void applyUnlocked (const PendingEvent& e) noexcept;

    // Under the lock.
    double clockBeats = 0.0;
    bool open[128] {};
    double start[128] {};
    float velocity[128] {};
    double transportStart[128] {};
    bool hadTransport[128] {};
    std::vector<CapturedNote> notes;

    // Audio thread only.
    double audioClock = 0.0;
    PendingEvent backlog[backlogSlots];
    int backlogCount = 0;
    std::atomic<uint64_t> lost { 0 };
};
