// The prefetch thread: serves what the audio thread queued, polling every 2 ms; requests of an older generation
// (before a publication or a jump) are dropped.
#include "playback/PrefetchWorker.h"

bool PrefetchWorker::push (const SampleStore::Asset* asset, int64_t startFrame, int64_t endFrame) noexcept
{
    const auto write = requestWrite.load (std::memory_order_relaxed);
    const auto read = requestRead.load (std::memory_order_acquire);
    if (write - read >= (uint32_t) maxPending)
        return false;
    requests[write % requestSlots] = { asset, startFrame, endFrame, generation.load (std::memory_order_acquire) };
    requestWrite.store (write + 1, std::memory_order_release);
    return true;
}

int PrefetchWorker::pending() const noexcept
{
    return (int) (requestWrite.load (std::memory_order_acquire) - requestRead.load (std::memory_order_acquire));
}

void PrefetchWorker::run()
{
    while (! threadShouldExit())
    {
        auto read = requestRead.load (std::memory_order_relaxed);
        while (read != requestWrite.load (std::memory_order_acquire) && ! threadShouldExit())
        {
            const auto request = requests[read % requestSlots];
            requestRead.store (++read, std::memory_order_release);
            if (request.generation == generation.load (std::memory_order_acquire) && serve)
                serve (request);
        }
        wait (2);
    }
}
