// Producer: audio thread. Consumer: the recording writer thread.
#include "render/RecordingFifo.h"

#include <cstddef>

RecordingFifo::RecordingFifo (int capacityFrames)
{
    int size = 1;
    while (size < capacityFrames)
        size <<= 1;
    frames = size;
    mask = (uint32_t) size - 1;
    storage.assign ((std::size_t) size * 2, 0.0f);
}

int32_t RecordingFifo::tryPush (const float* left, const float* right, int32_t count) noexcept
{
    if (count <= 0)
        return 0;
    const auto w = writeIndex.load (std::memory_order_relaxed);
    const auto r = readIndex.load (std::memory_order_acquire);
    const auto freeFrames = (int32_t) ((uint32_t) frames - (w - r));
    const int32_t n = count < freeFrames ? count : freeFrames;
    for (int32_t i = 0; i < n; ++i)
    {
        const float l = left != nullptr ? left[i] : 0.0f;
        const float rr = right != nullptr ? right[i] : l;
        const auto slot = ((w + (uint32_t) i) & mask) * 2;
        storage[slot] = l;
        storage[slot + 1] = rr;
    }
    writeIndex.store (w + (uint32_t) n, std::memory_order_release);
    if (n < count)
    {
        overrunFrames.fetch_add ((uint64_t) (count - n), std::memory_order_relaxed);
        overrunEvents.fetch_add (1, std::memory_order_relaxed);
    }
    return n;
}

int32_t RecordingFifo::pop (float* out, int32_t maxFrames) noexcept
{
    const auto r = readIndex.load (std::memory_order_relaxed);
    const auto w = writeIndex.load (std::memory_order_acquire);
    const auto ready = (int32_t) (w - r);
    const int32_t n = ready < maxFrames ? ready : maxFrames;
    for (int32_t i = 0; i < n; ++i)
    {
        const auto slot = ((r + (uint32_t) i) & mask) * 2;
        out[2 * i] = storage[slot];
        out[2 * i + 1] = storage[slot + 1];
    }
    readIndex.store (r + (uint32_t) n, std::memory_order_release);
    return n;
}

int32_t RecordingFifo::available() const noexcept
{
    return (int32_t) (writeIndex.load (std::memory_order_acquire) - readIndex.load (std::memory_order_acquire));
}
