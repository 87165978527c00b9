// The render thread and its workers (see RenderWorkers.h).
#include "mix/RenderWorkers.h"

#include "platform/FlushToZero.h"
#include "rt/RtTaskCursor.h"

#include <chrono>
#include <limits>

namespace
{
// How long an idle worker spins for the next batch before it parks. A render's blocks follow each other within
// a fraction of a millisecond; a parked worker takes tens of microseconds to wake.
constexpr auto spinBeforeParking = std::chrono::microseconds (300);

using RtTaskCursor::batchOf;
using RtTaskCursor::relax;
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
    finishBeside();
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

void RenderWorkers::take (Handover& handover, uint32_t number, int worker, CallerTurn turn, void* turnContext) noexcept
{
    RtTaskCursor::claimTasks (handover.cursor, number, [&handover, worker, turn, turnContext] (int task) {
        handover.function.load (std::memory_order_relaxed) (handover.context.load (std::memory_order_relaxed), task, worker);
        handover.finished.fetch_add (1, std::memory_order_release);
        if (turn != nullptr)
            turn (turnContext);
    });
}

void RenderWorkers::waitFor (const Handover& handover, int count, CallerTurn turn, void* turnContext) noexcept
{
    for (int spins = 0; handover.finished.load (std::memory_order_acquire) < count; ++spins)
    {
        if (turn != nullptr && turn (turnContext))
            continue;
        relax();
        if ((spins & 1023) == 1023)
            std::this_thread::yield();
    }
}

void RenderWorkers::handOver (Handover& handover, int count, TaskFunction function, void* context) noexcept
{
    handover.finished.store (0, std::memory_order_relaxed);
    handover.function.store (function, std::memory_order_relaxed);
    handover.context.store (context, std::memory_order_relaxed);
    // Sequentially consistent, as the parking worker's count and its look at the cursor are: a release store may
    // still sit in this core's store buffer when `parked` is read, so a worker parking at that moment would see
    // neither the batch nor a wake-up, and sleep through it.
    handover.cursor.store (RtTaskCursor::cursorOf (++handover.batches, count), std::memory_order_seq_cst);
    if (parked.load() > 0)
    {
        const std::lock_guard<std::mutex> hold (parkMutex);
        wake.notify_all();
    }
}

bool RenderWorkers::besideOpen() const noexcept
{
    const uint64_t at = beside.cursor.load();
    return RtTaskCursor::taskOf (at) < RtTaskCursor::countOf (at);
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
            seen = batchOf (batch.cursor.load (std::memory_order_acquire));
            continue;
        }
        // The batch beside first: it holds up the caller later, whatever it hands over meanwhile.
        if (besideOpen())
            take (beside, batchOf (beside.cursor.load (std::memory_order_acquire)), worker);
        uint64_t at = batch.cursor.load (std::memory_order_acquire);
        if (batchOf (at) == seen && ! stopping.load (std::memory_order_relaxed))
        {
            const auto until = std::chrono::steady_clock::now() + spinBeforeParking;
            for (int spins = 0; batchOf (at = batch.cursor.load (std::memory_order_acquire)) == seen && ! besideOpen(); ++spins)
            {
                relax();
                if ((spins & 63) == 63 && (stopping.load (std::memory_order_relaxed) || std::chrono::steady_clock::now() > until
                                           || worker > activeWorkers.load (std::memory_order_relaxed)))
                    break;
            }
        }
        if (batchOf (at) == seen && ! besideOpen())
        {
            std::unique_lock<std::mutex> hold (parkMutex);
            parked.fetch_add (1);
            wake.wait (hold, [&] { return stopping.load() || batchOf (batch.cursor.load()) != seen || besideOpen() || worker > activeWorkers.load(); });
            parked.fetch_sub (1);
            at = batch.cursor.load (std::memory_order_acquire);
        }
        if (stopping.load())
            return;
        seen = batchOf (at);
        if (worker <= activeWorkers.load (std::memory_order_relaxed))
            take (batch, seen, worker);
    }
}

void RenderWorkers::run (int count, TaskFunction function, void* context, CallerTurn turn, void* turnContext) noexcept
{
    if (count < 1 || function == nullptr)
        return;
    if (pool.empty() || count == 1 || count > 0xFFFF || activeWorkers.load (std::memory_order_relaxed) == 0)
    {
        for (int i = 0; i < count; ++i)
            function (context, i, 0);
        return;
    }
    handOver (batch, count, function, context);
    take (batch, batch.batches, 0, turn, turnContext);
    waitFor (batch, count, turn, turnContext);
}

void RenderWorkers::runBeside (int count, TaskFunction function, void* context) noexcept
{
    finishBeside();
    if (count < 1 || function == nullptr)
        return;
    if (pool.empty() || count > 0xFFFF || activeWorkers.load (std::memory_order_relaxed) == 0)
    {
        for (int i = 0; i < count; ++i)
            function (context, i, 0);
        return;
    }
    besideCount = count;
    handOver (beside, count, function, context);
}

void RenderWorkers::finishBeside() noexcept
{
    if (besideCount < 1)
        return;
    take (beside, beside.batches, 0);
    waitFor (beside, besideCount);
    besideCount = 0;
}
