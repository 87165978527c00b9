// The audio thread's helpers (see RtWorkerPool.h). The message thread starts and stops them; the audio thread runs
// batches: no lock, no allocation.
#include "rt/RtWorkerPool.h"

#include "platform/FlushToZero.h"
#include "platform/RtRealtimeProbes.h"
#include "rt/RtTaskCursor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace
{
// How long an idle worker spins for the next batch before it parks. The batches of one block (the tracks, each
// depth of groups, the returns) follow each other within a fraction of a millisecond; the next block comes a
// period later, and a parked worker takes some tens of microseconds to wake.
constexpr auto spinBeforeParking = std::chrono::microseconds (120);

using RtTaskCursor::batchOf;
using RtTaskCursor::relax;
} // namespace

int RtWorkerPool::threadsForThisMachine() noexcept
{
    return RtTaskCursor::threadsBesideCaller (maxThreads);
}

RtWorkerPool::RtWorkerPool() { ::sem_init (&wakeUp, 0, 0); }

RtWorkerPool::~RtWorkerPool()
{
    stop();
    ::sem_destroy (&wakeUp);
}

void RtWorkerPool::start (int threads)
{
    stop();
    threads = std::max (0, std::min (threads, maxThreads));
    // Posts left from the last stop, for workers that had already gone.
    while (::sem_trywait (&wakeUp) == 0)
    {
    }
    sleepers.store (0);
    stopping.store (false);
    callerThread.store (0);
    adoptedPolicy.store (-1);
    pool.reserve ((size_t) threads);
    for (int i = 0; i < threads; ++i)
        pool.emplace_back ([this, i] { workerLoop (i + 1); });
    running.store (threads, std::memory_order_release);
}

void RtWorkerPool::stop() noexcept
{
    if (pool.empty())
        return;
    running.store (0, std::memory_order_release);
    stopping.store (true, std::memory_order_seq_cst);
    for (size_t i = 0; i < pool.size(); ++i)
        ::sem_post (&wakeUp);
    for (auto& t : pool)
        t.join();
    pool.clear();
}

orvantix::platform::ThreadScheduling RtWorkerPool::workerScheduling() const noexcept
{
    orvantix::platform::ThreadScheduling s;
    s.policy = std::max (0, adoptedPolicy.load (std::memory_order_acquire));
    s.priority = adoptedPriority.load (std::memory_order_relaxed);
    s.nice = adoptedNice.load (std::memory_order_relaxed);
    return s;
}

void RtWorkerPool::adoptCallerScheduling() noexcept
{
    orvantix::platform::ThreadScheduling caller;
    if (! orvantix::platform::schedulingOf (callerThread.load (std::memory_order_acquire), caller))
        return;
    const auto now = orvantix::platform::adoptScheduling (caller);
    adoptedPriority.store (now.priority, std::memory_order_relaxed);
    adoptedNice.store (now.nice, std::memory_order_relaxed);
    adoptedPolicy.store (now.policy, std::memory_order_release);
}

void RtWorkerPool::takeTasks (uint32_t batch, int worker) noexcept
{
    RtTaskCursor::claimTasks (cursor, batch, [this, worker] (int task) {
        batchFunction.load (std::memory_order_relaxed) (batchContext.load (std::memory_order_relaxed), task, worker);
        if (worker != 0)
            workerTasks.fetch_add (1, std::memory_order_relaxed);
        finished.fetch_add (1, std::memory_order_release);
    });
}

void RtWorkerPool::park (uint32_t seen) noexcept
{
    sleepers.fetch_add (1, std::memory_order_seq_cst);
    // A batch or a stop that came meanwhile: if no poster has taken a sleeper off the count since, this worker takes
    // itself off and does not wait; otherwise a post is on its way and the wait takes it at once.
    if (batchOf (cursor.load (std::memory_order_seq_cst)) != seen || stopping.load (std::memory_order_seq_cst))
        for (int asleep = sleepers.load (std::memory_order_seq_cst); asleep > 0;)
            if (sleepers.compare_exchange_weak (asleep, asleep - 1, std::memory_order_seq_cst))
                return;
    while (::sem_wait (&wakeUp) != 0 && errno == EINTR)
    {
    }
}

void RtWorkerPool::wakeWorkers (int wanted) noexcept
{
    int asleep = sleepers.load (std::memory_order_seq_cst);
    while (wanted > 0 && asleep > 0)
    {
        if (! sleepers.compare_exchange_weak (asleep, asleep - 1, std::memory_order_seq_cst))
            continue;
        ::sem_post (&wakeUp);
        --wanted;
    }
}

void RtWorkerPool::workerLoop (int worker) noexcept
{
    // The blocks run with subnormals flushed, on every thread, so that the workers' arithmetic is the audio
    // thread's.
    const orvantix::platform::ScopedFlushToZero flushToZero;
    bool adopted = false;
    uint32_t seen = batchOf (cursor.load (std::memory_order_acquire));
    for (;;)
    {
        uint64_t at = cursor.load (std::memory_order_acquire);
        if (batchOf (at) == seen && ! stopping.load (std::memory_order_relaxed))
        {
            const auto until = std::chrono::steady_clock::now() + spinBeforeParking;
            for (int spins = 0; batchOf (at = cursor.load (std::memory_order_acquire)) == seen; ++spins)
            {
                relax();
                if ((spins & 63) == 63 && (stopping.load (std::memory_order_relaxed) || std::chrono::steady_clock::now() > until))
                    break;
            }
        }
        if (batchOf (at) == seen && ! stopping.load (std::memory_order_acquire))
        {
            park (seen);
            at = cursor.load (std::memory_order_acquire);
        }
        if (stopping.load (std::memory_order_acquire))
            return;
        if (batchOf (at) == seen)
            continue;
        seen = batchOf (at);
        if (! adopted && callerThread.load (std::memory_order_acquire) != 0)
        {
            // Once, before the first task: meanwhile the caller takes this batch's tasks itself.
            adoptCallerScheduling();
            adopted = true;
        }
        if (holdWorkers.load (std::memory_order_acquire))
            continue;
        const RtRealtimeProbes::ScopedAudioDepth realtime;
        takeTasks (seen, worker);
    }
}

void RtWorkerPool::run (int count, TaskFunction function, void* context) noexcept
{
    if (count < 1 || function == nullptr)
        return;
    const int helpers = threads();
    if (helpers < 1 || count == 1 || count > 0xFFFF)
    {
        for (int i = 0; i < count; ++i)
            function (context, i, 0);
        return;
    }
    if (callerThread.load (std::memory_order_relaxed) == 0)
        callerThread.store (orvantix::platform::currentThreadId(), std::memory_order_release);
    finished.store (0, std::memory_order_relaxed);
    batchFunction.store (function, std::memory_order_relaxed);
    batchContext.store (context, std::memory_order_relaxed);
    const uint32_t batch = ++batches;
    // Sequentially consistent, as a parking worker's count and its look at the cursor are: either the worker sees
    // the batch before it waits, or this thread sees it among the sleepers and posts.
    cursor.store (RtTaskCursor::cursorOf (batch, count), std::memory_order_seq_cst);
    wakeWorkers (std::min (count - 1, helpers));
    takeTasks (batch, 0);
    while (finished.load (std::memory_order_acquire) < count)
        relax();
}
