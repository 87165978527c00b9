// The render workers' hand-off: every task of every batch runs once, on the workers and the calling thread, and
// what the tasks wrote is there when run returns, including after the workers have parked between batches.
#include "mix/RenderWorkers.h"

#include <gtest/gtest.h>
#include <chrono>
#include <set>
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
