#include "rt/RtPointerHandoff.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>

TEST (RtPointerHandoff, WithdrawWaitsForTheReaderThatHoldsTheObject)
{
    RtPointerHandoff<int> handoff;
    int object = 7;
    handoff.publish (&object);

    std::atomic<bool> holding { false }, letGo { false }, withdrawn { false };
    std::thread reader ([&] {
        const RtPointerHandoff<int>::Use use (handoff);
        EXPECT_EQ (use.get(), &object);
        holding = true;
        while (! letGo)
            std::this_thread::yield();
        // Still ours: withdraw has not returned while this scope is open.
        EXPECT_FALSE (withdrawn.load());
        EXPECT_EQ (*use.get(), 7);
    });
    while (! holding)
        std::this_thread::yield();

    std::thread owner ([&] {
        handoff.withdraw();
        withdrawn = true;
    });
    // withdraw cannot finish before the reader lets go; give it every chance to (wrongly) do so.
    for (int i = 0; i < 100 && ! withdrawn; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    EXPECT_FALSE (withdrawn.load());
    letGo = true;
    reader.join();
    owner.join();
    EXPECT_TRUE (withdrawn.load());

    const RtPointerHandoff<int>::Use after (handoff);
    EXPECT_EQ (after.get(), nullptr);
}

TEST (RtPointerHandoff, ReadersAndWithdrawalsRaceWithoutEverSeeingAFreedObject)
{
    // One reader, as the audio thread, dereferences whatever it sees; the owner publishes and withdraws new
    // objects and frees each right after its withdrawal. A sanitizer run shows any use after the free.
    RtPointerHandoff<int> handoff;
    std::atomic<bool> done { false };
    std::atomic<long> seen { 0 };
    std::thread reader ([&] {
        while (! done)
        {
            const RtPointerHandoff<int>::Use use (handoff);
            if (auto* p = use.get())
                seen += *p;
        }
    });
    for (int i = 0; i < 2000; ++i)
    {
        auto* object = new int (1);
        handoff.publish (object);
        std::this_thread::yield();
        handoff.withdraw();
        *object = -1000000;   // a reader that still held it would now count garbage
        delete object;
    }
    done = true;
    reader.join();
    EXPECT_GE (seen.load(), 0);
}
