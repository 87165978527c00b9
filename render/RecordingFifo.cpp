// Producer: the audio thread. Consumer: the recording writer thread.
#include "render/RecordingFifo.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

int32_t RecordingFifo::capacityForRate (double sampleRate) noexcept
{
    const double rate = sampleRate > 0.0 ? sampleRate : 48000.0;
    const double wanted = std::fmax (std::ceil (4.0 * rate), 2048.0);
    int32_t size = 2048;
    while ((double) size < wanted && size < (1 << 30))
        size <<= 1;
    return size;
}

RecordingFifo::RecordingFifo (int32_t requestedFrames)
{
    int32_t size = 2;
    while (size < requestedFrames && size < (1 << 30))
        size <<= 1;
    capacityFrames = size;
    mask = (uint32_t) size - 1;
    ring.assign ((std::size_t) size * 2, 0.0f);
}

int32_t RecordingFifo::tryPush (const float* left, const float* right, int32_t count) noexcept
{
    if (count <= 0)
        return 0;
    const auto w = writeIndex.load (std::memory_order_relaxed);
    const auto taken = readIndex.load (std::memory_order_acquire);
    const auto freeFrames = (int32_t) (taken + (uint32_t) usable() - w);
    if (freeFrames < 1)
    {
        overrunFrames.fetch_add ((uint64_t) count, std::memory_order_relaxed);
        overrunEvents.fetch_add (1, std::memory_order_relaxed);
        return 0;
    }

    const int32_t n = count < freeFrames ? count : freeFrames;
    // At most two runs: up to the ring's end, then from its start. Each is a plain loop the compiler can
    // vectorise.
    const auto startSlot = (int32_t) (w & mask);
    const int32_t firstRun = std::min (n, capacityFrames - startSlot);
    auto writeRun = [this, left, right] (int32_t from, int32_t slot, int32_t frames) noexcept {
        float* out = ring.data() + (std::size_t) slot * 2;
        const float* l = left != nullptr ? left + from : nullptr;
        const float* r = right != nullptr ? right + from : nullptr;
        if (l != nullptr && r != nullptr)
            for (int32_t i = 0; i < frames; ++i) { out[2 * i] = l[i]; out[2 * i + 1] = r[i]; }
        else if (l != nullptr)
            for (int32_t i = 0; i < frames; ++i) { out[2 * i] = l[i]; out[2 * i + 1] = l[i]; }
        else if (r != nullptr)
            for (int32_t i = 0; i < frames; ++i) { out[2 * i] = 0.0f; out[2 * i + 1] = r[i]; }
        else
            std::fill (out, out + (std::size_t) frames * 2, 0.0f);
    };
    writeRun (0, startSlot, firstRun);
    writeRun (firstRun, 0, n - firstRun);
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
        const auto slot = (std::size_t) ((r + (uint32_t) i) & mask) * 2;
        out[2 * i] = ring[slot];
        out[2 * i + 1] = ring[slot + 1];
    }
    readIndex.store (r + (uint32_t) n, std::memory_order_release);
    return n;
}

void RecordingFifo::discardQueued() noexcept
{
    readIndex.store (writeIndex.load (std::memory_order_acquire), std::memory_order_release);
}

void RecordingFifo::resetForStart() noexcept
{
    discardQueued();
    overrunFrames.store (0, std::memory_order_relaxed);
    overrunEvents.store (0, std::memory_order_relaxed);
}

int32_t RecordingFifo::available() const noexcept
{
    return (int32_t) (writeIndex.load (std::memory_order_acquire) - readIndex.load (std::memory_order_acquire));
}
