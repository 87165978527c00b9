// The prefetch thread: serves a jump of the play position first, then what the audio thread queued, polling every
// 2 ms; requests of an older generation (before a publication or a jump) are dropped.
#include "playback/PrefetchWorker.h"

bool PrefetchWorker::push (const SampleStore::Asset* asset, int64_t startFrame, int64_t endFrame) noexcept
{
    const auto write = requestWrite.load (std::memory_order_relaxed);
    const auto read = requestRead.load (std::memory_order_acquire);
    // The limit of 96 lies below the 256 slots, so a request still waiting is never overwritten;
    // the unsigned difference stays right when the counters wrap.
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

void PrefetchWorker::serveWith (std::function<void (const Request&)> request, std::function<void()> jump)
{
    serve = std::move (request);
    serveJump = std::move (jump);
}

void PrefetchWorker::requestJump() noexcept
{
    jumps.fetch_add (1, std::memory_order_acq_rel);
    notify();
}

void PrefetchWorker::run()
{
    uint32_t jumpsServed = 0;
    const auto serveLatestJump = [this, &jumpsServed] {
        // Compares counts, so three jumps asked for since the last look are served once. The count
        // is noted before serving, so a jump that arrives meanwhile is served next.
        if (const auto asked = jumps.load (std::memory_order_acquire); asked != jumpsServed)
        {
            jumpsServed = asked;
            if (serveJump)
                serveJump();
        }
    };
    while (! threadShouldExit())
    {
        serveLatestJump();
        // A jump is looked for after each request, so it waits for at most the one being served.
        while (! threadShouldExit() && serveNext())
            serveLatestJump();
        // push does not notify, so this timeout is what finds newly queued requests; requestJump
        // ends it early.
        wait (2);
    }
}

bool PrefetchWorker::serveNext()
{
    auto read = requestRead.load (std::memory_order_relaxed);
    if (read == requestWrite.load (std::memory_order_acquire))
        return false;
    const auto request = requests[read % requestSlots];
    requestRead.store (read + 1, std::memory_order_release);
    // A dropped request still returns true, so run goes straight on to the next one instead of
    // waiting.
    if (request.generation == generation.load (std::memory_order_acquire) && serve)
        serve (request);
    return true;
}
