#pragma once
// The note sequences the engine plays outside the clips: the primary sequence (set_midi_sequence, and the insert
// track's notes of a session) with the player that holds its sounding notes, and the MIDI tracks' sequences of the
// applied session; each published by the message thread and picked up by the thread that runs the blocks. Also
// the request to release the primary sequence's notes at the next block.
//
// Threads: the message thread publishes and asks whether the primary sequence has notes (both hold the spin lock
// for the few cycles a swap takes); any thread asks for the release; the audio thread, or the render thread while
// the callback is held, picks up what was published (a try-lock: when it is busy the block keeps the copies it
// has), plays the primary sequence and takes the release request, with no blocking lock and no allocation (what it
// replaces is freed through the deferred-delete queue).

#include "playback/MidiSequence.h"
#include "playback/MidiSequencePlayer.h"
#include "rt/RtPublished.h"

#include <JuceHeader.h>
#include <atomic>
#include <memory>
#include <vector>

class NoteSequences
{
public:
    // ---- Message thread.
    // Replaces the published track sequences and the primary sequence (each only when given); what was replaced is
    // released outside the lock the audio thread tries.
    void publish (std::shared_ptr<const std::vector<MidiTrackSequence>> tracks, std::shared_ptr<const MidiSequence> primary);
    // Whether the newest primary sequence (published, else the one the audio thread plays) has notes.
    bool primaryHasNotes() const;

    // ---- Any thread: the primary sequence's sounding notes are released at the start of the next block.
    void requestRelease() noexcept { releaseRequest.store (true, std::memory_order_release); }

    // ---- Audio thread, or the render thread while the callback is held: no blocking lock, no allocation.
    // Takes the release request (true when one was waiting); dropRelease forgets it unanswered.
    bool takeReleaseRequest() noexcept { return releaseRequest.exchange (false, std::memory_order_acq_rel); }
    void dropReleaseRequest() noexcept { releaseRequest.store (false, std::memory_order_release); }
    // Adopts a newly published primary sequence when its lock is free and writes the block's notes into out.
    void renderPrimary (juce::MidiBuffer& out, const SequenceTransport& transport, double beat, int numSamples) noexcept;
    // Note-offs at samplePosition for every sounding note of the primary sequence, which then holds none.
    void releasePrimary (juce::MidiBuffer& out, int samplePosition) noexcept { primaryPlayer.releaseAll (out, samplePosition); }
    // Forgets the primary sequence's sounding notes without note-offs (the devices are reset with them).
    void forgetPrimaryNotes() noexcept { primaryPlayer = {}; }
    // Adopts the newest published track sequences when their lock is free.
    void pickUpTrackSequences() noexcept;
    // The track sequences the blocks play (null before any session). Valid until the next pick-up.
    const std::vector<MidiTrackSequence>* trackSequences() const noexcept { return audioTrackSequences.get(); }

private:
    friend struct NoteSequencesTestAccess;

    RtPublished<const MidiSequence> publishedPrimary;
    std::shared_ptr<const MidiSequence> audioPrimary;
    RtPublished<const std::vector<MidiTrackSequence>> publishedTrackSequences;
    std::shared_ptr<const std::vector<MidiTrackSequence>> audioTrackSequences;
    MidiSequencePlayer primaryPlayer;   // audio thread (or the render thread)
    std::atomic<bool> releaseRequest { false };
};
