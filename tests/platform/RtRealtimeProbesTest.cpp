// The audio-thread probe: the depth is the calling thread's own, nests, and never goes below zero; the
// counters are one per process, whichever thread adds to them.

#include "platform/RtRealtimeProbes.h"

#include <gtest/gtest.h>
#include <thread>

TEST (RtRealtimeProbes, DepthBelongsToTheThreadAndNests)
{
    ASSERT_FALSE (RtRealtimeProbes::isAudioThread());
    {
        RtRealtimeProbes::ScopedAudioDepth outer;
        EXPECT_TRUE (RtRealtimeProbes::isAudioThread());
        bool otherSees = true;
        std::thread ([&otherSees] { otherSees = RtRealtimeProbes::isAudioThread(); }).join();
        EXPECT_FALSE (otherSees) << "another thread is not inside this thread's callback";
        {
            RtRealtimeProbes::ScopedAudioDepth inner;
            EXPECT_EQ (RtRealtimeProbes::audioDepth, 2);
        }
        EXPECT_TRUE (RtRealtimeProbes::isAudioThread()) << "leaving a nested scope keeps the outer one";

        // A depth forced to 0 inside a scope is not taken below 0 when the scope ends.
        RtRealtimeProbes::audioDepth = 0;
    }
    EXPECT_EQ (RtRealtimeProbes::audioDepth, 0);
    EXPECT_FALSE (RtRealtimeProbes::isAudioThread());
}

TEST (RtRealtimeProbes, CountersAreSharedByEveryThread)
{
    const auto skipped = RtRealtimeProbes::skippedNonessential().load();
    const auto calls = RtRealtimeProbes::socketCalls().load();
    std::thread ([] {
        RtRealtimeProbes::skippedNonessential().fetch_add (3);
        RtRealtimeProbes::socketCalls().fetch_add (2);
    }).join();
    EXPECT_EQ (RtRealtimeProbes::skippedNonessential().load() - skipped, 3u);
    EXPECT_EQ (RtRealtimeProbes::socketCalls().load() - calls, 2u);
}
