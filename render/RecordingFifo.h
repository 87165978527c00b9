#pragma once
// Audio thread pushes, the recording writer thread takes: the stereo ring of a disk recording.

#include <atomic>
#include <cstdint>
#include <vector>

// A single-producer, single-consumer ring of interleaved stereo float frames. Indices are free-running
// 32-bit counters reduced by the mask; one slot always stays empty, so at most capacity - 1 frames queue.
class RecordingFifo
{
public:
    // The ring length for a recording at this rate: the smallest power of two that holds at least
    // max(4 seconds, 2048 frames); 48000 stands in for a rate that is not above 0.
    static int32_t capacityForRate (double sampleRate) noexcept;

    // capacityFrames is rounded up to a power of two (at least 2). The ring starts zero-filled.
    explicit RecordingFifo (int32_t capacityFrames);

    int32_t capacity() const noexcept { return capacityFrames; }
    int32_t usable() const noexcept { return capacityFrames - 1; }

    // Queues min(count, free) frames: (left, right); (left, left) without a right channel; (0, right)
    // without a left one; (0, 0) with neither. Frames that do not fit are counted as one overrun, and the place
    // where they were lost is queued as a gap before the next frames that fit, so that the writer puts silence of
    // their length there and the take keeps its timing (while the gap queue is full, later frames are lost with
    // it). Audio thread: never blocks, never allocates.
    int32_t tryPush (const float* left, const float* right, int32_t count) noexcept;

    // Copies up to maxFrames queued frames into out (interleaved) and frees them, never past the place of a gap
    // still to be taken. Writer thread.
    int32_t pop (float* outInterleaved, int32_t maxFrames) noexcept;
    // The frames of silence that stand in, at the reading place, for frames the producer lost (0: none here);
    // they are taken with this call. Writer thread.
    uint64_t takeGap() noexcept;
    // Whether frames or a gap wait for the writer.
    bool hasWork() const noexcept;

    // Frees everything queued. Consumer side only.
    void discardQueued() noexcept;

    // Starts a new recording on this ring: nothing queued, overrun counters 0. Nothing else may touch
    // the ring meanwhile.
    void resetForStart() noexcept;

    int32_t available() const noexcept;

    // Frames lost to a full ring since the start, and the pushes that lost them. Any thread.
    uint64_t overrunFrames() const noexcept { return lostFrames.load(); }
    uint64_t overrunEvents() const noexcept { return lostPushes.load(); }

    static constexpr int gapSlots = 64;

private:
    std::atomic<uint64_t> lostFrames { 0 };
    std::atomic<uint64_t> lostPushes { 0 };

    // Lost frames at a place of the frames queued: after the frame whose free-running index is `at`.
    struct Gap
    {
        uint32_t at = 0;
        uint64_t frames = 0;
    };
    // Producer: notes frames lost where the queue ends now; publishes what it noted once it can, before frames
    // that follow it. False while the gap queue is full.
    void noteLost (uint32_t at, int32_t frames) noexcept;
    bool publishPendingGap() noexcept;

    int32_t capacityFrames = 0;
    uint32_t mask = 0;
    std::vector<float> ring;   // 2 x capacityFrames, frame i at 2i (left) and 2i + 1 (right)
    std::atomic<uint32_t> writeIndex { 0 }, readIndex { 0 };
    Gap gaps[gapSlots];
    std::atomic<uint32_t> gapWrite { 0 }, gapRead { 0 };
    Gap pendingGap;   // producer only
};
