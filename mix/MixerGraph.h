#pragma once
// Prepared on the message thread while no block runs; used by the audio thread: delay compensation rings.

#include "mix/PathDelays.h"
#include "rt/RtPublished.h"
#include "session/SessionRules.h"

#include <JuceHeader.h>
#include <atomic>
#include <cstdint>
#include <memory>

struct MixerGraph
{
    static constexpr int trackRings = SessionRules::maxTracks;

    juce::AudioBuffer<float> rings[trackRings];
    int32_t writePositions[trackRings] {};
    int32_t ringLength = 0;
    std::atomic<int32_t> engineLatency { 0 };
    // Path latency of each track, written by the message thread and read once a block by the audio thread.
    std::atomic<int32_t> pathLatency[trackRings] {};
    // Frames of delayed signal each ring still holds for its output, so that a track that falls quiet
    // plays them out. Audio thread only.
    int32_t pendingTail[trackRings] {};

    // The delay of one track in this block: the engine latency less its path, 0..32768.
    int delayOf (int trackIndex) const noexcept;

    // Delays the first numSamples frames of the buffer in place through the track's ring (channel 0 left; right
    // from channel 1, or channel 0 again for a mono buffer). Audio or render thread: no lock, no allocation.
    void processTrackWithAdc (int trackIndex, juce::AudioBuffer<float>& buffer, int numSamples) noexcept;

    // Whether the ring still holds delayed signal to play out; and, for a track that is not processed, forgetting
    // it (the ring is zeroed so nothing of it sounds at the track's next activity). Audio or render thread.
    bool hasPendingTail (int trackIndex) const noexcept;
    void dropPendingTail (int trackIndex) noexcept;

    // Zeroes every ring and write position. The thread that runs the chains, or any thread while none runs.
    void clearDelayState() noexcept;

    // Sizes every ring to 2 channels x length (reallocating only on a change), clears them and
    // zeroes positions and latencies. Message thread, while no block runs.
    void prepare (int length);

    // Frees every ring; delay compensation is off until the next prepare. Message thread.
    void release();

    // The delay lines of routed feeds, sends and bus inputs. The message thread publishes a new set when the amounts
    // change (null for none); the thread that runs the chains picks it up at the start of a block with a try-lock,
    // keeping the set it has while the lock is busy, and retires the one it drops through the deferred-delete queue.
    void publishPathDelays (std::shared_ptr<PathDelays> delays);
    const PathDelays::Amounts* publishedPathAmounts() const noexcept
    {
        const auto& published = publishedDelays.publishedByPublisher();
        return published != nullptr ? &published->amounts : nullptr;
    }
    void pickUpPathDelays() noexcept;
    PathDelays* pathDelays() const noexcept { return activeDelays.get(); }

private:
    RtPublished<PathDelays> publishedDelays;        // published by the message thread
    std::shared_ptr<PathDelays> activeDelays;      // the thread that runs the chains
};
