// The render thread and its workers (see RenderWorkers.h).
#include "mix/RenderWorkers.h"

#include "platform/FlushToZero.h"
#include "rt/RtTaskCursor.h"

#include <chrono>
#include <limits>

#if defined(__SSE2__) || defined(__x86_64__)
 #include <emmintrin.h>
#endif

namespace
{
// How long an idle worker spins for the next batch before it parks. A render's blocks follow each other within
// a fraction of a millisecond; a parked worker takes tens of microseconds to wake.
constexpr auto spinBeforeParking = std::chrono::microseconds (300);

inline void relax() noexcept
{
   #if defined(__SSE2__) || defined(__x86_64__)
    _mm_pause();
   #else
    std::this_thread::yield();
   #endif
}

using RtTaskCursor::batchOf;
} // namespace

int RenderWorkers::threadsForThisMachine() noexcept
{
    return RtTaskCursor::threadsBesideCaller (std::numeric_limits<int>::max());
}

RenderWorkers::RenderWorkers (int threads)
{
    activeWorkers.store (threads > 0 ? threads : 0);
    pool.reserve ((size_t) (threads > 0 ? threads : 0));
    for (int i = 0; i < threads; ++i)
        pool.emplace_back ([this, i] { workerLoop (i + 1); });
}

RenderWorkers::~RenderWorkers()
{
    {
        const std::lock_guard<std::mutex> hold (parkMutex);
        stopping.store (true);
    }
    wake.notify_all();
    letIn.notify_all();
    for (auto& t : pool)
        t.join();
}

void RenderWorkers::setActive (int workers) noexcept
{
    const int clamped = workers < 0 ? 0 : workers > threads() ? threads() : workers;
    if (clamped == activeWorkers.load (std::memory_order_relaxed))
        return;
    {
        const std::lock_guard<std::mutex> hold (parkMutex);
        activeWorkers.store (clamped);
    }
    letIn.notify_all();
}

void RenderWorkers::takeTasks (uint32_t batch, int worker) noexcept
{
    RtTaskCursor::claimTasks (cursor, batch, [this, worker] (int task) {
        batchFunction.load (std::memory_order_relaxed) (batchContext.load (std::memory_order_relaxed), task, worker);
        finished.fetch_add (1, std::memory_order_release);
    });
}

void RenderWorkers::workerLoop (int worker) noexcept
{
    // Every block of a render runs with subnormals flushed, on every thread, so that the workers' arithmetic is
    // the render thread's.
    const orvantix::platform::ScopedFlushToZero flushToZero;
    uint32_t seen = 0;
    for (;;)
    {
        if (worker > activeWorkers.load (std::memory_order_relaxed))
        {
            std::unique_lock<std::mutex> hold (parkMutex);
            letIn.wait (hold, [&] { return stopping.load() || worker <= activeWorkers.load(); });
            if (stopping.load())
                return;
            // The batches it stayed out of are not its own to take part in.
            seen = batchOf (cursor.load (std::memory_order_acquire));
            continue;
        }
        uint64_t at = cursor.load (std::memory_order_acquire);
        if (batchOf (at) == seen && ! stopping.load (std::memory_order_relaxed))
        {
            const auto until = std::chrono::steady_clock::now() + spinBeforeParking;
            for (int spins = 0; batchOf (at = cursor.load (std::memory_order_acquire)) == seen; ++spins)
            {
                relax();
                if ((spins & 63) == 63 && (stopping.load (std::memory_order_relaxed) || std::chrono::steady_clock::now() > until
                                           || worker > activeWorkers.load (std::memory_order_relaxed)))
                    break;
            }
        }
        if (batchOf (at) == seen)
        {
            std::unique_lock<std::mutex> hold (parkMutex);
            parked.fetch_add (1);
            wake.wait (hold, [&] { return stopping.load() || batchOf (cursor.load()) != seen || worker > activeWorkers.load(); });
            parked.fetch_sub (1);
            at = cursor.load (std::memory_order_acquire);
        }
        if (stopping.load())
            return;
        seen = batchOf (at);
        if (worker <= activeWorkers.load (std::memory_order_relaxed))
            takeTasks (seen, worker);
    }
}

void RenderWorkers::run (int count, TaskFunction function, void* context) noexcept
{
    if (count < 1 || function == nullptr)
        return;
    if (pool.empty() || count == 1 || count > 0xFFFF || activeWorkers.load (std::memory_order_relaxed) == 0)
    {
        for (int i = 0; i < count; ++i)
            function (context, i, 0);
        return;
    }
    finished.store (0, std::memory_order_relaxed);
    batchFunction.store (function, std::memory_order_relaxed);
    batchContext.store (context, std::memory_order_relaxed);
    const uint32_t batch = ++batches;
    // Sequentially consistent, as the parking worker's count and its look at the cursor are: a release store may
    // still sit in this core's store buffer when `parked` is read, so a worker parking at that moment would see
    // neither the batch nor a wake-up, and sleep through it.
    cursor.store (RtTaskCursor::cursorOf (batch, count), std::memory_order_seq_cst);
    if (parked.load() > 0)
    {
        const std::lock_guard<std::mutex> hold (parkMutex);
        wake.notify_all();
    }
    takeTasks (batch, 0);
    for (int spins = 0; finished.load (std::memory_order_acquire) < count; ++spins)
    {
        relax();
        if ((spins & 1023) == 1023)
            std::this_thread::yield();
    }
}
