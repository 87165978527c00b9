// The note sequences' publication (message thread) and pick-up (audio or render thread).
#include "engine/NoteSequences.h"

#include "rt/DeferredDeleteQueue.h"

void NoteSequences::publish (std::shared_ptr<const std::vector<MidiTrackSequence>> tracks,
                             std::shared_ptr<const MidiSequence> primary)
{
    {
        const juce::SpinLock::ScopedLockType hold (lock);
        if (tracks != nullptr)
            std::swap (publishedTrackSequences, tracks);
        if (primary != nullptr)
            std::swap (publishedPrimary, primary);
    }
    // What was replaced is released here, outside the lock the audio thread tries.
}

bool NoteSequences::primaryHasNotes() const
{
    // The audio thread adopts and replaces its copy under the same lock, so reading both
    // under it never races; the message thread may wait the few cycles the audio thread holds it.
    const juce::SpinLock::ScopedLockType hold (lock);
    const auto& sequence = publishedPrimary != nullptr ? publishedPrimary : audioPrimary;
    return sequence != nullptr && ! sequence->notes.empty();
}

void NoteSequences::renderPrimary (juce::MidiBuffer& out, const SequenceTransport& transport, double beat, int numSamples) noexcept
{
    DeferredDeleteQueue::adoptPublished (lock, publishedPrimary, audioPrimary);
    primaryPlayer.renderBlock (out, audioPrimary.get(), transport, beat, numSamples);
}

void NoteSequences::pickUpTrackSequences() noexcept
{
    DeferredDeleteQueue::adoptPublished (lock, publishedTrackSequences, audioTrackSequences);
}
