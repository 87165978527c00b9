// Producer: the audio thread. Consumer: the recording writer thread.
#include "render/RecordingFifo.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

// At 48000 Hz, 4 seconds are 192000 frames, so the size doubles from 2048 up to 262144. Growth
// ends at 2^30.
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
    // A request of 0 or less gives 2 slots, of which one is usable. The power of two lets the mask
    // replace a modulo and keeps slots continuous when the 32-bit indices wrap.
    int32_t size = 2;
    while (size < requestedFrames && size < (1 << 30))
        size <<= 1;
    capacityFrames = size;
    mask = (uint32_t) size - 1;
    ring.assign ((std::size_t) size * 2, 0.0f);
}

void RecordingFifo::noteLost (uint32_t at, int32_t frames) noexcept
{
    // Only the first loss sets the place. No frames are queued while a gap is pending, so later
    // losses fall at the same index: two refused pushes of 256 make one gap of 512 frames but
    // count as two events.
    if (pendingGap.frames == 0)
        pendingGap.at = at;
    pendingGap.frames += (uint64_t) frames;
    lostFrames.fetch_add ((uint64_t) frames, std::memory_order_relaxed);
    lostPushes.fetch_add (1, std::memory_order_relaxed);
}

bool RecordingFifo::publishPendingGap() noexcept
{
    if (pendingGap.frames == 0)
        return true;
    const auto g = gapWrite.load (std::memory_order_relaxed);
    // The unsigned difference is the number of gaps not yet taken, also after the counters wrap.
    // At 64 the pending gap stays with the producer and goes on growing.
    if (g - gapRead.load (std::memory_order_acquire) >= (uint32_t) gapSlots)
        return false;
    gaps[g % (uint32_t) gapSlots] = pendingGap;
    // Stored after the slot is filled, so the writer never reads a half-written gap.
    gapWrite.store (g + 1, std::memory_order_release);
    pendingGap = {};
    return true;
}

int32_t RecordingFifo::tryPush (const float* left, const float* right, int32_t count) noexcept
{
    if (count <= 0)
        return 0;
    const auto w = writeIndex.load (std::memory_order_relaxed);
    const auto taken = readIndex.load (std::memory_order_acquire);
    // With 8 slots, 7 usable, an index of 5 written and 0 read leaves 2 free. The acquire load of
    // readIndex ensures the writer has finished copying the slots reused here.
    const auto freeFrames = (int32_t) (taken + (uint32_t) usable() - w);
    // Frames after a gap follow it only once the writer can know of it.
    if (freeFrames < 1 || ! publishPendingGap())
    {
        noteLost (w, count);
        return 0;
    }

    const int32_t n = count < freeFrames ? count : freeFrames;
    // At most two runs: up to the ring's end, then from its start. Each is a plain loop the compiler can
    // vectorise.
    const auto startSlot = (int32_t) (w & mask);
    // With 8 slots, a push of 4 frames at slot 6 puts 2 at slots 6 and 7 and the other 2 at slots
    // 0 and 1.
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
    // The release store makes the samples visible together with the new index, so it has to follow
    // both runs.
    writeIndex.store (w + (uint32_t) n, std::memory_order_release);
    // The lost tail is placed after the frames just queued: 5 frames with room for 2 queue 2 and
    // note 3 lost at w + 2.
    if (n < count)
        noteLost (w + (uint32_t) n, count - n);
    return n;
}

int32_t RecordingFifo::pop (float* out, int32_t maxFrames) noexcept
{
    const auto r = readIndex.load (std::memory_order_relaxed);
    // Loaded before gapWrite on purpose. The producer publishes a gap before the frames behind it,
    // so a reader that sees those frames also sees the gap.
    const auto w = writeIndex.load (std::memory_order_acquire);
    auto ready = (int32_t) (w - r);
    // The next gap comes first once the reading reaches its place.
    if (const auto g = gapRead.load (std::memory_order_relaxed); g != gapWrite.load (std::memory_order_acquire))
        ready = std::min (ready, (int32_t) (gaps[g % (uint32_t) gapSlots].at - r));
    const int32_t n = std::max (0, ready < maxFrames ? ready : maxFrames);
    for (int32_t i = 0; i < n; ++i)
    {
        const auto slot = (std::size_t) ((r + (uint32_t) i) & mask) * 2;
        out[2 * i] = ring[slot];
        out[2 * i + 1] = ring[slot + 1];
    }
    // Frees the slots only after they are copied, since the producer may overwrite them at once.
    readIndex.store (r + (uint32_t) n, std::memory_order_release);
    return n;
}

uint64_t RecordingFifo::takeGap() noexcept
{
    const auto g = gapRead.load (std::memory_order_relaxed);
    // A gap further ahead stays queued and the call returns 0, so pop() first delivers the frames
    // before it.
    if (g == gapWrite.load (std::memory_order_acquire) || gaps[g % (uint32_t) gapSlots].at != readIndex.load (std::memory_order_relaxed))
        return 0;
    const auto frames = gaps[g % (uint32_t) gapSlots].frames;
    gapRead.store (g + 1, std::memory_order_release);
    return frames;
}

bool RecordingFifo::hasWork() const noexcept
{
    return available() > 0 || gapRead.load (std::memory_order_relaxed) != gapWrite.load (std::memory_order_acquire);
}

void RecordingFifo::discardQueued() noexcept
{
    // The reading place jumps to the writing place instead of both going back to 0, which leaves
    // the producer's index alone.
    readIndex.store (writeIndex.load (std::memory_order_acquire), std::memory_order_release);
    gapRead.store (gapWrite.load (std::memory_order_acquire), std::memory_order_release);
}

void RecordingFifo::resetForStart() noexcept
{
    discardQueued();
    // Written without synchronisation, as pendingGap belongs to the producer; no push may run
    // during this call.
    pendingGap = {};
    lostFrames.store (0, std::memory_order_relaxed);
    lostPushes.store (0, std::memory_order_relaxed);
}

int32_t RecordingFifo::available() const noexcept
{
    // Unsigned subtraction stays right across the wrap: 5 written and 4294967290 read gives 11.
    return (int32_t) (writeIndex.load (std::memory_order_acquire) - readIndex.load (std::memory_order_acquire));
}
