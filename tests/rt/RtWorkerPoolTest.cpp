// The live workers' hand-off: every task of every batch runs once and is done when run returns, however the workers
// come late, never start, or are stopped and started again while batches run; they take the scheduling of the
// thread that runs the batches; and neither side allocates or locks while batches run.
#include "rt/RtWorkerPool.h"

#include "platform/RtRealtimeProbes.h"
#include "support/RealtimeCounter.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <thread>
#include <vector>

struct RtWorkerPoolTestAccess
{
    static void holdWorkers (RtWorkerPool& pool, bool hold) { pool.holdWorkers.store (hold); }
};

namespace
{
using orvantix::test::RealtimeCounter;

constexpr int mostTasks = 64;

// What one batch's tasks did. Fixed-size, so that a task allocates nothing.
struct Batch
{
    std::atomic<int> ran[mostTasks] {};
    std::atomic<int> worker[mostTasks] {};
    std::atomic<int> onWorkers { 0 };
    int workMicros = 0;         // how long each task spins
    int slowOnWorkersMicros = 0; // how long a task spins when a worker runs it (a worker descheduled in its task)

    void reset (int micros, int slowMicros = 0)
    {
        for (int k = 0; k < mostTasks; ++k)
        {
            ran[k].store (0);
            worker[k].store (-1);
        }
        onWorkers.store (0);
        workMicros = micros;
        slowOnWorkersMicros = slowMicros;
    }
};

void spinFor (int micros) noexcept
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds (micros);
    while (std::chrono::steady_clock::now() < until)
    {
    }
}

void work (void* context, int task, int worker) noexcept
{
    auto& batch = *static_cast<Batch*> (context);
    batch.ran[task].fetch_add (1);
    batch.worker[task].store (worker);
    if (worker != 0)
        batch.onWorkers.fetch_add (1);
    spinFor (worker != 0 && batch.slowOnWorkersMicros > 0 ? batch.slowOnWorkersMicros : batch.workMicros);
}

// Every task ran exactly once, on a thread the pool has.
void expectEachOnce (const Batch& batch, int count, int threads, int round)
{
    for (int k = 0; k < count; ++k)
    {
        ASSERT_EQ (batch.ran[k].load(), 1) << "round " << round << " task " << k;
        ASSERT_GE (batch.worker[k].load(), 0);
        ASSERT_LE (batch.worker[k].load(), threads);
    }
}
} // namespace

// Batches of every size back to back and after the workers have parked: each task once, done when run returns; the
// workers take a share. A worker late from one batch never takes a task of the next (each would run twice).
TEST (RtWorkerPool, EveryTaskOfEveryBatchRunsOnceAndIsDoneWhenRunReturns)
{
    for (const int threads : { 0, 1, 3, 7 })
    {
        SCOPED_TRACE (threads);
        RtWorkerPool pool;
        pool.start (threads);
        EXPECT_EQ (pool.threads(), threads);
        std::set<int> used;
        Batch batch;
        for (int round = 0; round < 1500; ++round)
        {
            const int count = 1 + round % 17;
            batch.reset (round % 3 == 0 ? 0 : 20);
            // Now and then the workers park before the next batch comes.
            if (round % 300 == 299)
                std::this_thread::sleep_for (std::chrono::milliseconds (3));
            pool.run (count, &work, &batch);
            expectEachOnce (batch, count, threads, round);
            for (int k = 0; k < count; ++k)
                used.insert (batch.worker[k].load());
        }
        if (threads == 0)
            EXPECT_EQ (used, std::set<int> { 0 });
        else
            EXPECT_GT (used.size(), 1u);
        pool.stop();
        EXPECT_EQ (pool.threads(), 0);
    }
}

// Workers that never start a task (held as if descheduled before their first claim), and one that is descheduled
// inside its task: the caller takes every task no worker has claimed and waits only for the one a worker runs.
TEST (RtWorkerPool, TheCallerTakesWhatNoWorkerHasStarted)
{
    RtWorkerPool pool;
    pool.start (3);
    RtWorkerPoolTestAccess::holdWorkers (pool, true);
    Batch batch;
    for (int round = 0; round < 200; ++round)
    {
        batch.reset (10);
        pool.run (12, &work, &batch);
        expectEachOnce (batch, 12, 3, round);
        ASSERT_EQ (batch.onWorkers.load(), 0);
    }

    RtWorkerPoolTestAccess::holdWorkers (pool, false);
    int slowRounds = 0;
    for (int round = 0; round < 2000 && slowRounds < 5; ++round)
    {
        // A task that a worker runs takes 3 ms, the caller's 20 us: while a worker sits in its task, the caller takes
        // the others, and the batch waits for the started task alone.
        batch.reset (20, 3000);
        const auto started = std::chrono::steady_clock::now();
        pool.run (16, &work, &batch);
        const auto took = std::chrono::steady_clock::now() - started;
        expectEachOnce (batch, 16, 3, round);
        if (batch.onWorkers.load() > 0)
        {
            ++slowRounds;
            EXPECT_GE (took, std::chrono::microseconds (3000)) << "round " << round;
            int onCaller = 0;
            for (int k = 0; k < 16; ++k)
                onCaller += batch.worker[k].load() == 0 ? 1 : 0;
            EXPECT_GT (onCaller, 0) << "round " << round;
        }
    }
    EXPECT_GT (slowRounds, 0);
}

// The device stops and starts again (a restart) while its thread keeps running batches: no task is lost or run twice,
// and run never hangs on a worker that is stopping or not yet up.
TEST (RtWorkerPool, StopAndStartWhileBatchesRun)
{
    RtWorkerPool pool;
    pool.start (3);
    std::atomic<bool> done { false };
    std::atomic<int> rounds { 0 }, faults { 0 };
    std::thread device ([&] {
        Batch batch;
        for (int round = 0; ! done.load(); ++round)
        {
            const int count = 2 + round % 11;
            batch.reset (round % 2 == 0 ? 0 : 15);
            pool.run (count, &work, &batch);
            for (int k = 0; k < count; ++k)
                if (batch.ran[k].load() != 1)
                    faults.fetch_add (1);
            rounds.fetch_add (1);
        }
    });
    for (int restart = 0; restart < 40; ++restart)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
        if (restart % 2 == 0)
            pool.stop();
        else
            pool.start (1 + restart % 4);
    }
    pool.start (2);
    std::this_thread::sleep_for (std::chrono::milliseconds (5));
    done.store (true);
    device.join();
    EXPECT_EQ (faults.load(), 0);
    EXPECT_GT (rounds.load(), 40);
    pool.stop();
}

// The workers take the scheduling of the thread that runs the batches: its real-time policy and priority where the
// system grants one (a JACK process thread has one), else its nice value.
TEST (RtWorkerPool, WorkersTakeTheSchedulingOfTheCallingThread)
{
    RtWorkerPool pool;
    pool.start (2);
    std::thread caller ([&] {
        sched_param param {};
        param.sched_priority = 7;
        const bool realtime = ::pthread_setschedparam (::pthread_self(), SCHED_FIFO, &param) == 0;
        Batch batch;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (10);
        while (pool.workerScheduling().policy == 0 && realtime && std::chrono::steady_clock::now() < until)
        {
            batch.reset (20);
            pool.run (8, &work, &batch);
        }
        batch.reset (20);
        pool.run (8, &work, &batch);
        if (realtime)
        {
            EXPECT_EQ (pool.workerScheduling().policy, SCHED_FIFO);
            EXPECT_EQ (pool.workerScheduling().priority, 7);
        }
        else
        {
            EXPECT_FALSE (pool.workerScheduling().realtime());
        }
    });
    caller.join();
    pool.stop();
}

// While batches run, neither the calling thread nor any worker allocates or takes a lock.
TEST (RtWorkerPool, NoAllocationOrLockOnEitherSide)
{
    RtWorkerPool pool;
    pool.start (3);
    Batch batch;
    batch.reset (0);
    pool.run (8, &work, &batch);   // the workers have woken and adopted the caller's scheduling
    const RealtimeCounter::OtherAudioThreads workers;
    {
        const RtRealtimeProbes::ScopedAudioDepth audioThread;
        const RealtimeCounter counter;
        for (int round = 0; round < 500; ++round)
        {
            batch.reset (round % 2 == 0 ? 0 : 20);
            if (round % 100 == 50)
                std::this_thread::sleep_for (std::chrono::milliseconds (2));   // the workers park and are woken
            pool.run (1 + round % 13, &work, &batch);
        }
        EXPECT_EQ (counter.allocations(), 0);
        EXPECT_EQ (counter.locks(), 0);
    }
    EXPECT_GT (pool.tasksOnWorkers(), 0u);
    EXPECT_EQ (workers.allocations(), 0);
    EXPECT_EQ (workers.locks(), 0);
    pool.stop();
}
