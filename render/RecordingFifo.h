#pragma once
// Audio thread pushes, the recording writer thread pops: the stereo ring of a disk recording.

#include <atomic>
#include <cstdint>
#include <vector>

class RecordingFifo
{
public:
    // capacityFrames is rounded up to a power of two.
    explicit RecordingFifo (int capacityFrames);

    int capacity() const noexcept { return frames; }

    // Writes min(count, free) interleaved frames; left may be null (zeros), right may be null (a copy
    // of left). Counts missing frames as an overrun. Audio thread: never blocks, never allocates.
    int32_t tryPush (const float* left, const float* right, int32_t count) noexcept;

    // Reads up to maxFrames interleaved frames into out. Writer thread.
    int32_t pop (float* outInterleaved, int32_t maxFrames) noexcept;

    int32_t available() const noexcept;

    std::atomic<uint64_t> overrunFrames { 0 };
    std::atomic<uint64_t> overrunEvents { 0 };

private:
    int frames = 0;
    uint32_t mask = 0;
    std::vector<float> storage;   // 2 x frames
    std::atomic<uint32_t> writeIndex { 0 }, readIndex { 0 };
};
