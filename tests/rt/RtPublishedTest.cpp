// The publication slot between the message thread and the audio thread: what a pick-up and a peek do with the lock
// free and busy, and a publisher racing a reader.
#include "rt/RtPublished.h"
#include "support/PartAccess.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>

namespace
{
struct Counted
{
    explicit Counted (int v) : value (v) { alive.fetch_add (1); }
    ~Counted() { alive.fetch_sub (1); }
    int value;
    static inline std::atomic<int> alive { 0 };
};
} // namespace

TEST (RtPublished, APickUpTakesTheNewestSnapshotOnlyWhileTheLockIsFree)
{
    DeferredDeleteQueue::instance().flushAll();
    {
        RtPublished<const Counted> slot;
        std::shared_ptr<const Counted> audio;
        EXPECT_EQ (slot.exchange (std::make_shared<const Counted> (1)), nullptr);
        slot.pickUp (audio);
        ASSERT_NE (audio, nullptr);
        EXPECT_EQ (audio->value, 1);

        const auto replaced = slot.exchange (std::make_shared<const Counted> (2));
        ASSERT_NE (replaced, nullptr);
        EXPECT_EQ (replaced->value, 1);
        EXPECT_EQ (slot.publishedByPublisher()->value, 2);

        // Busy: the copy stays and a peek says so, leaving its argument alone.
        std::shared_ptr<const Counted> peeked;
        {
            const juce::SpinLock::ScopedLockType held (RtPublishedTestAccess::lock (slot));
            slot.pickUp (audio);
            EXPECT_FALSE (slot.peek (peeked));
        }
        EXPECT_EQ (audio->value, 1);
        EXPECT_EQ (peeked, nullptr);

        EXPECT_TRUE (slot.peek (peeked));
        EXPECT_EQ (peeked->value, 2);
        slot.pickUp (audio);
        EXPECT_EQ (audio->value, 2);
        EXPECT_EQ (slot.read (audio, [] (const auto& published, const auto& playing) { return published == playing; }), true);

        // Emptying the slot: the audio copy keeps what it plays until its next pick-up.
        EXPECT_EQ (slot.exchange (nullptr)->value, 2);
        EXPECT_EQ (audio->value, 2);
        slot.pickUp (audio);
        EXPECT_EQ (audio, nullptr);
    }
    DeferredDeleteQueue::instance().flushAll();
    EXPECT_EQ (Counted::alive.load(), 0);
}

TEST (RtPublished, AReaderRacingThePublisherSeesOnlyWholeSnapshotsInOrder)
{
    DeferredDeleteQueue::instance().flushAll();
    constexpr int count = 20000;
    {
        RtPublished<const Counted> slot;
        std::atomic<bool> done { false };
        int last = 0, pickups = 0;
        std::thread reader ([&] {
            std::shared_ptr<const Counted> audio;
            while (! done.load (std::memory_order_acquire) || audio == nullptr || audio->value != count)
            {
                slot.pickUp (audio);
                if (audio != nullptr)
                {
                    EXPECT_GE (audio->value, last);
                    last = audio->value;
                    ++pickups;
                }
            }
        });
        for (int i = 1; i <= count; ++i)
            slot.exchange (std::make_shared<const Counted> (i));
        done.store (true, std::memory_order_release);
        reader.join();
        EXPECT_EQ (last, count);
        EXPECT_GT (pickups, 0);
    }
    DeferredDeleteQueue::instance().flushAll();
    EXPECT_EQ (Counted::alive.load(), 0);
}
