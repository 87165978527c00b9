// The note sequences' publication (message thread) and pick-up (audio or render thread).
#include "playback/NoteSequences.h"

#include "rt/DeferredDeleteQueue.h"

void NoteSequences::publish (std::shared_ptr<const std::vector<MidiTrackSequence>> tracks,
                             std::shared_ptr<const MidiSequence> primary)
{
    // A null pointer keeps what that slot holds. What was replaced is released here, outside the lock the audio
    // thread tries (the two slots are picked up apart, at different points of a block).
    if (tracks != nullptr)
        tracks = publishedTrackSequences.exchange (std::move (tracks));
    if (primary != nullptr)
        primary = publishedPrimary.exchange (std::move (primary));
}

bool NoteSequences::primaryHasNotes() const
{
    // The audio thread adopts and replaces its copy under the same lock, so reading both
    // under it never races; the message thread may wait the few cycles the audio thread holds it.
    return publishedPrimary.read (audioPrimary, [] (const auto& published, const auto& playing) {
        const auto& sequence = published != nullptr ? published : playing;
        return sequence != nullptr && ! sequence->notes.empty();
    });
}

void NoteSequences::renderPrimary (juce::MidiBuffer& out, const SequenceTransport& transport, double beat, int numSamples) noexcept
{
    publishedPrimary.pickUp (audioPrimary);
    primaryPlayer.renderBlock (out, audioPrimary.get(), transport, beat, numSamples);
}

void NoteSequences::pickUpTrackSequences() noexcept
{
    publishedTrackSequences.pickUp (audioTrackSequences);
}
