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
    // without a left one; (0, 0) with neither. Frames that do not fit are counted as one overrun.
    // Audio thread: never blocks, never allocates.
    int32_t tryPush (const float* left, const float* right, int32_t count) noexcept;

    // Copies up to maxFrames queued frames into out (interleaved) and frees them. Writer thread.
    int32_t pop (float* outInterleaved, int32_t maxFrames) noexcept;

    // Frees everything queued. Consumer side only.
    void discardQueued() noexcept;

    // Starts a new recording on this ring: nothing queued, overrun counters 0. Nothing else may touch
    // the ring meanwhile.
    void resetForStart() noexcept;

    int32_t available() const noexcept;

    std::atomic<uint64_t> overrunFrames { 0 };
    std::atomic<uint64_t> overrunEvents { 0 };

private:
    int32_t capacityFrames = 0;
    uint32_t mask = 0;
    std::vector<float> ring;   // 2 x capacityFrames, frame i at 2i (left) and 2i + 1 (right)
    std::atomic<uint32_t> writeIndex { 0 }, readIndex { 0 };
};
