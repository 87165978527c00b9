// The render workers' hand-off: every task of every batch runs once, on the workers and the calling thread, and
// what the tasks wrote is there when run returns, including after the workers have parked between batches.
#include "mix/RenderWorkers.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace
{
struct Batch
{
    std::vector<int> ran;              // how often each task ran
    std::vector<int> worker;           // which worker ran it
    int round = 0;
};

void work (void* context, int task, int worker) noexcept
{
    auto& batch = *static_cast<Batch*> (context);
    batch.ran[(size_t) task] += 1;
    batch.worker[(size_t) task] = worker;
    // A little work, so that several threads take part.
    volatile double x = 0.0;
    for (int i = 0; i < 20000; ++i)
        x = x + i * 0.5;
}
} // namespace

TEST (RenderWorkers, EveryTaskOfEveryBatchRunsOnceAndIsDoneWhenRunReturns)
{
    for (const int threads : { 0, 1, 3 })
    {
        SCOPED_TRACE (threads);
        RenderWorkers workers (threads);
        EXPECT_EQ (workers.threads(), threads);
        std::set<int> used;
        for (int round = 0; round < 400; ++round)
        {
            const int count = 1 + round % 9;
            Batch batch { std::vector<int> ((size_t) count, 0), std::vector<int> ((size_t) count, -1), round };
            // Now and then the workers park before the next batch comes.
            if (round % 100 == 99)
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
            workers.run (count, &work, &batch);
            for (int k = 0; k < count; ++k)
            {
                ASSERT_EQ (batch.ran[(size_t) k], 1) << "round " << round << " task " << k;
                ASSERT_GE (batch.worker[(size_t) k], 0);
                ASSERT_LE (batch.worker[(size_t) k], threads);
                used.insert (batch.worker[(size_t) k]);
            }
        }
        if (threads == 0)
            EXPECT_EQ (used, std::set<int> { 0 });
        else
            EXPECT_GT (used.size(), 1u);
    }
}

// Workers kept out of the batches take no task of a batch handed over after that; let in again, they take part as
// before. With none let in, the calling thread runs every task itself.
TEST (RenderWorkers, WorkersKeptOutTakeNoTaskAndComeBackWhenLetIn)
{
    RenderWorkers workers (3);
    EXPECT_EQ (workers.active(), 3);
    std::set<int> used;
    for (int round = 0; round < 600; ++round)
    {
        const int active = (round / 100) % 4;   // 0, 1, 2, 3 workers, each for 100 batches
        workers.setActive (active);
        EXPECT_EQ (workers.active(), active);
        const int count = 2 + round % 7;
        Batch batch { std::vector<int> ((size_t) count, 0), std::vector<int> ((size_t) count, -1), round };
        workers.run (count, &work, &batch);
        for (int k = 0; k < count; ++k)
        {
            ASSERT_EQ (batch.ran[(size_t) k], 1) << "round " << round << " task " << k;
            ASSERT_GE (batch.worker[(size_t) k], 0);
            ASSERT_LE (batch.worker[(size_t) k], active) << "round " << round << ": a worker kept out took a task";
            used.insert (batch.worker[(size_t) k]);
        }
    }
    // Let in again, the last worker comes back (given time, on a busy machine).
    workers.setActive (3);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (20);
    bool back = false;
    while (! back && std::chrono::steady_clock::now() < until)
    {
        Batch batch { std::vector<int> (8, 0), std::vector<int> (8, -1), 0 };
        workers.run (8, &work, &batch);
        for (const int w : batch.worker)
            back = back || w == 3;
    }
    EXPECT_TRUE (back);
    workers.setActive (9);
    EXPECT_EQ (workers.active(), 3);
    workers.setActive (-1);
    EXPECT_EQ (workers.active(), 0);
}

// A worker that holds a task for long (as one descheduled in the middle of it would) holds no other task up: the
// calling thread and the other workers take them all, and run returns once the held one ends too.
TEST (RenderWorkers, ATaskHeldLongHoldsNoOtherTaskUp)
{
    struct Held
    {
        std::atomic<int> others { 0 };
        std::atomic<bool> waitedOut { false };
        int count = 0;
    };
    RenderWorkers workers (2);
    for (int round = 0; round < 20; ++round)
    {
        Held held;
        held.count = 12;
        workers.run (held.count, [] (void* context, int task, int) noexcept {
            auto& h = *static_cast<Held*> (context);
            if (task != 0)
            {
                h.others.fetch_add (1);
                return;
            }
            // The first task waits until every other one has run, on some other thread.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (10);
            while (h.others.load() < h.count - 1)
                if (std::chrono::steady_clock::now() > until)
                {
                    h.waitedOut.store (true);
                    return;
                }
        }, &held);
        ASSERT_FALSE (held.waitedOut.load()) << "round " << round << ": the other tasks waited for the held one";
        ASSERT_EQ (held.others.load(), held.count - 1);
    }
}

// A batch handed over beside runs while the caller hands over batches of its own: every task of both runs once, and
// what the batch beside wrote is there when finishBeside returns. The workers take it (it runs on one of them while
// the caller is busy elsewhere); with no worker started, or none let in, the calling thread runs it at once.
TEST (RenderWorkers, ABatchBesideRunsOnceBesideTheCallersBatchesAndIsDoneWhenFinished)
{
    struct Case
    {
        int threads, active;
    };
    for (const auto c : { Case { 0, 0 }, Case { 3, 0 }, Case { 1, 1 }, Case { 3, 3 } })
    {
        SCOPED_TRACE (testing::Message() << c.threads << " workers, " << c.active << " let in");
        RenderWorkers workers (c.threads);
        workers.setActive (c.active);
        int onWorkers = 0;
        for (int round = 0; round < 300; ++round)
        {
            const int count = 1 + round % 3;
            Batch beside { std::vector<int> ((size_t) count, 0), std::vector<int> ((size_t) count, -1), round };
            workers.runBeside (count, &work, &beside);
            EXPECT_EQ (workers.besideRunning(), c.active > 0);
            if (round % 100 == 99)
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
            for (int k = 0; k < 2; ++k)
            {
                Batch batch { std::vector<int> (6, 0), std::vector<int> (6, -1), round };
                workers.run (6, &work, &batch);
                for (const int ran : batch.ran)
                    ASSERT_EQ (ran, 1) << "round " << round;
            }
            workers.finishBeside();
            EXPECT_FALSE (workers.besideRunning());
            for (int k = 0; k < count; ++k)
            {
                ASSERT_EQ (beside.ran[(size_t) k], 1) << "round " << round << " task " << k;
                ASSERT_LE (beside.worker[(size_t) k], c.active);
                onWorkers += beside.worker[(size_t) k] > 0 ? 1 : 0;
            }
        }
        if (c.active == 0)
            EXPECT_EQ (onWorkers, 0);
        else
            EXPECT_GT (onWorkers, 0);
        // Finishing with nothing beside returns at once.
        workers.finishBeside();
    }
}

// The caller's turn comes on the calling thread while tasks of the batch still run on the workers (each worker's
// task here waits for it), after each task the caller runs itself, and never once run has returned; every task
// still runs once.
TEST (RenderWorkers, TheCallersTurnComesWhileTheWorkersTasksRun)
{
    struct Turns
    {
        std::atomic<int> turns { 0 }, onOtherThreads { 0 }, finished { 0 }, waitedOut { 0 };
        std::thread::id caller;
        std::vector<int> ran;
    };
    RenderWorkers workers (3);
    for (int round = 0; round < 200; ++round)
    {
        Turns t;
        t.caller = std::this_thread::get_id();
        t.ran.assign (6, 0);
        workers.run (6, [] (void* context, int task, int worker) noexcept {
            auto& own = *static_cast<Turns*> (context);
            own.ran[(size_t) task] += 1;
            // A worker's task ends only once the caller has had a turn; the caller's own ones at once.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (10);
            while (worker != 0 && own.turns.load() == 0)
                if (std::chrono::steady_clock::now() > until)
                {
                    own.waitedOut.fetch_add (1);
                    break;
                }
            own.finished.fetch_add (1);
        }, &t, [] (void* context) noexcept {
            auto& own = *static_cast<Turns*> (context);
            if (std::this_thread::get_id() != own.caller)
                own.onOtherThreads.fetch_add (1);
            own.turns.fetch_add (1);
            return false;
        }, &t);
        const int turnsWhenDone = t.turns.load();
        ASSERT_EQ (t.waitedOut.load(), 0) << "round " << round << ": a worker's task waited for a turn that never came";
        ASSERT_EQ (t.onOtherThreads.load(), 0);
        ASSERT_EQ (t.finished.load(), 6);
        ASSERT_GT (turnsWhenDone, 0);
        for (const int ran : t.ran)
            ASSERT_EQ (ran, 1) << "round " << round;
        std::this_thread::sleep_for (std::chrono::microseconds (50));
        ASSERT_EQ (t.turns.load(), turnsWhenDone) << "a turn came after run returned";
    }
}
