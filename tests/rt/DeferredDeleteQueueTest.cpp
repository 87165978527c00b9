#include "rt/DeferredDeleteQueue.h"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
// Records the thread and order in which retired objects are destroyed.
struct DestructionLog
{
    std::mutex lock;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
};

struct Tracked
{
    Tracked (DestructionLog& l, int i) : log (l), id (i) {}
    ~Tracked()
    {
        std::lock_guard<std::mutex> g (log.lock);
        log.order.push_back (id);
        log.threads.push_back (std::this_thread::get_id());
    }
    DestructionLog& log;
    int id;
};

class DeferredDeleteQueueTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        queue.stopDraining();
        queue.flushAll();
    }
    void TearDown() override { queue.flushAll(); }

    // Retires count objects numbered from firstId, from a thread that is inside the audio callback
    // when realtime is true; returns how many were destroyed during the retiring itself.
    size_t retireFrom (bool realtime, int firstId, int count)
    {
        size_t before = 0;
        {
            std::lock_guard<std::mutex> g (log.lock);
            before = log.order.size();
        }
        std::thread producer ([&] {
            std::unique_ptr<RtRealtimeProbes::ScopedAudioDepth> depth;
            if (realtime)
                depth = std::make_unique<RtRealtimeProbes::ScopedAudioDepth>();
            for (int i = 0; i < count; ++i)
            {
                auto p = std::make_shared<Tracked> (log, firstId + i);
                DeferredDeleteQueue::retire (p);
                EXPECT_EQ (p, nullptr);
            }
        });
        producer.join();
        std::lock_guard<std::mutex> g (log.lock);
        return log.order.size() - before;
    }

    DeferredDeleteQueue& queue = DeferredDeleteQueue::instance();
    DestructionLog log;
};
} // namespace

TEST_F (DeferredDeleteQueueTest, EmptyPointerIsIgnored)
{
    std::shared_ptr<Tracked> empty;
    DeferredDeleteQueue::retire (empty);
    EXPECT_FALSE (queue.flushOne());
}

TEST_F (DeferredDeleteQueueTest, AudioThreadRetiresWaitForTheMessageThread)
{
    EXPECT_EQ (retireFrom (true, 0, 300), 0u);
    queue.flushAll();
    ASSERT_EQ (log.order.size(), 300u);
    for (const auto& t : log.threads)
        EXPECT_EQ (t, std::this_thread::get_id());
}

// What each lane can hold before a retire frees on the caller's thread: ring 255 + overflow 63 +
// pool (512 real-time, 128 normal) + the shared ring (255, real-time lane only).
TEST_F (DeferredDeleteQueueTest, LaneCapacitiesAndTheExcessIsFreedOnTheCaller)
{
    struct Case { bool realtime; int retired; size_t freedAtOnce; };
    for (const auto& c : { Case { true, 1085, 0 }, Case { true, 1100, 15 }, Case { false, 446, 0 }, Case { false, 450, 4 } })
    {
        SCOPED_TRACE (::testing::Message() << "realtime " << c.realtime << ", retired " << c.retired);
        EXPECT_EQ (retireFrom (c.realtime, 0, c.retired), c.freedAtOnce);
        queue.flushAll();
        std::lock_guard<std::mutex> g (log.lock);
        EXPECT_EQ (log.order.size(), (size_t) c.retired);
        log.order.clear();
        log.threads.clear();
    }
}

TEST_F (DeferredDeleteQueueTest, DrainOrderRingOverflowNewestNodeThenSharedRingThenNormalLane)
{
    retireFrom (true, 0, 1085);     // ids 0..254 ring, 255..317 overflow, 318..829 pool, 830..1084 shared ring
    retireFrom (false, 5000, 2);    // normal lane
    queue.flushAll();
    ASSERT_EQ (log.order.size(), 1087u);
    EXPECT_EQ (log.order[0], 0);
    EXPECT_EQ (log.order[254], 254);
    EXPECT_EQ (log.order[255], 255);       // overflow, oldest first
    EXPECT_EQ (log.order[317], 317);
    EXPECT_EQ (log.order[318], 829);       // pool: the newest node first
    EXPECT_EQ (log.order[829], 318);
    EXPECT_EQ (log.order[830], 830);       // shared ring, oldest first
    EXPECT_EQ (log.order[1084], 1084);
    EXPECT_EQ (log.order[1085], 5000);     // normal lane last
    EXPECT_EQ (log.order[1086], 5001);
}

TEST_F (DeferredDeleteQueueTest, PoolNodesAreReusedAfterADrain)
{
    for (int round = 0; round < 3; ++round)
    {
        EXPECT_EQ (retireFrom (true, round * 2000, 1085), 0u);
        queue.flushAll();
    }
    EXPECT_EQ (log.order.size(), 3u * 1085u);
}

TEST_F (DeferredDeleteQueueTest, DrainerTickReleasesEverythingQueued)
{
    retireFrom (true, 0, 10);
    retireFrom (false, 100, 10);
    DeferredDeleteQueue::Drainer drainer (queue);
    drainer.timerCallback();
    std::lock_guard<std::mutex> g (log.lock);
    ASSERT_EQ (log.order.size(), 20u);
    for (const auto& t : log.threads)
        EXPECT_EQ (t, std::this_thread::get_id());
}

TEST_F (DeferredDeleteQueueTest, StartingTwiceKeepsOneDrainerAtThirtyHertz)
{
    queue.startDraining();
    queue.startDraining();
    EXPECT_TRUE (queue.hasDrainer());
    // Thirty times a second: a timer period of 1000 / 30 whole milliseconds.
    EXPECT_EQ (queue.drainIntervalMs(), 1000 / 30);
    queue.stopDraining();
    EXPECT_FALSE (queue.hasDrainer());
    EXPECT_EQ (queue.drainIntervalMs(), 0);
}
