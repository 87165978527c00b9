// The control thread's wait for message-thread jobs (this suite runs a real message loop on a thread of its own).
#include "control/MessageThreadBridge.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>

using namespace orvantix;

TEST (MessageThreadBridge, AJobThatKeepsProgressingIsWaitedForPastItsWait)
{
    struct Case { const char* name; bool progressing; bool answered; };
    for (const auto& c : { Case { "progressing", true, true }, Case { "stuck", false, false } })
    {
        SCOPED_TRACE (c.name);
        auto counter = std::make_shared<std::atomic<uint64_t>> (0);
        auto release = std::make_shared<std::atomic<bool>> (false);
        const bool progressing = c.progressing;
        // The job runs well past the first wait of 50 ms; a progressing one moves its counter every 5 ms.
        auto reply = runOnMessageThread (
            [counter, release, progressing] (AsyncReply& r) {
                for (int i = 0; i < 80 && ! release->load(); ++i)
                {
                    std::this_thread::sleep_for (std::chrono::milliseconds (5));
                    if (progressing)
                        ++*counter;
                }
                r.payload = "done";
            },
            50, [counter] { return counter->load(); }, 100);
        EXPECT_EQ (reply != nullptr, c.answered);
        if (reply != nullptr)
            EXPECT_EQ (reply->payload.toString(), "done");
        release->store (true);
    }
    // Without a progress probe the first wait is the only one.
    EXPECT_EQ (runOnMessageThread ([] (AsyncReply&) { std::this_thread::sleep_for (std::chrono::milliseconds (300)); }, 50), nullptr);
}
