// The callback's duration counts that the full status reports.
#include "engine/CallbackTiming.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>

TEST (CallbackTiming, EachDurationLandsInTheBucketBelowWhoseEdgeItLies)
{
    for (int k = 1; k < CallbackTiming::buckets; ++k)
    {
        const double lo = CallbackTiming::upperEdgeMicros (k - 1), hi = CallbackTiming::upperEdgeMicros (k);
        for (double micros : { lo * 1.0000001, (lo + hi) / 2.0, hi * 0.9999999 })
        {
            CallbackTiming timing;
            timing.record (micros, 2666.0);
            const auto histogram = timing.report()["histogram"];
            ASSERT_EQ (histogram.size(), 1);
            EXPECT_DOUBLE_EQ ((double) histogram[0][0], hi / 1000.0) << micros << " us";
        }
    }
    CallbackTiming timing;
    timing.record (1.0e9, 2666.0);   // far past the last edge: the last bucket
    EXPECT_DOUBLE_EQ ((double) timing.report()["histogram"][0][0], CallbackTiming::upperEdgeMicros (CallbackTiming::buckets - 1) / 1000.0);
}

TEST (CallbackTiming, QuantilesMaximumAndLateBlocksOfAThousandBlocks)
{
    // 980 blocks of 100 us, 19 of 1 ms and one of 5 ms, in blocks of 2.667 ms: the 99th and 99.9th percentiles fall
    // into the buckets of 1 ms, the maximum is the 5 ms block, which is the one late block.
    CallbackTiming timing;
    for (int i = 0; i < 980; ++i)
        timing.record (100.0, 2667.0);
    for (int i = 0; i < 19; ++i)
        timing.record (1000.0, 2667.0);
    timing.record (5000.0, 2667.0);
    timing.record (std::numeric_limits<double>::quiet_NaN(), 2667.0);   // no duration: not counted

    const auto report = timing.report();
    EXPECT_EQ ((int) report["blocks"], 1000);
    EXPECT_EQ ((int) report["lateBlocks"], 1);
    EXPECT_DOUBLE_EQ ((double) report["maxMs"], 5.0);
    const double oneMsBucket = (double) report["histogram"][1][0];
    EXPECT_GT (oneMsBucket, 1.0);
    EXPECT_LT (oneMsBucket, 1.2);
    EXPECT_DOUBLE_EQ ((double) report["p99Ms"], oneMsBucket);
    EXPECT_DOUBLE_EQ ((double) report["p999Ms"], oneMsBucket);
    EXPECT_EQ (report["histogram"].size(), 3);
}

// A late block tells whose it was: its CPU time alone past the block is the program's work, a preemption the
// machine's load, a wait (or a page read from disk) something the thread blocked on. The longest block's account is
// kept whole; blocks in time count in none of them.
TEST (CallbackTiming, LateBlocksCountWhatTheThreadWentThrough)
{
    CallbackTiming timing;
    timing.record (1000.0, 2667.0, { 3000.0, 5, 5, 5 });       // in time: counts nowhere
    timing.record (4000.0, 2667.0, { 3900.0, 0, 0, 0 });       // worked past its block
    timing.record (9000.0, 2667.0, { 800.0, 3, 0, 0 });        // preempted
    timing.record (30000.0, 2667.0, { 900.0, 1, 2, 1 });       // waited, read a page from disk, and was preempted
    timing.record (5000.0, 2667.0);                            // no account of the thread

    const auto report = timing.report();
    EXPECT_EQ ((int) report["lateBlocks"], 4);
    EXPECT_EQ ((int) report["lateOverCpu"], 1);
    EXPECT_EQ ((int) report["latePreempted"], 2);
    EXPECT_EQ ((int) report["lateWaited"], 1);
    EXPECT_DOUBLE_EQ ((double) report["maxMs"], 30.0);
    EXPECT_DOUBLE_EQ ((double) report["longestCpuMs"], 0.9);
    EXPECT_EQ ((int) report["longestPreempted"], 1);
    EXPECT_EQ ((int) report["longestWaited"], 2);
    EXPECT_EQ ((int) report["longestMajorFaults"], 1);
}

// The account of the calling thread grows with the CPU time it spends.
TEST (CallbackTiming, TheThreadsAccountGrowsWithItsWork)
{
    const auto before = ThreadCost::now();
    volatile double x = 0.0;
    for (int i = 0; i < 20000000 && (ThreadCost::now() - before).cpuMicros < 20000.0; ++i)
        x = x + std::sqrt ((double) i);
    const auto spent = ThreadCost::now() - before;
    EXPECT_GE (spent.cpuMicros, 20000.0);
    EXPECT_GE (spent.preempted, 0);
    EXPECT_GE (spent.waited, 0);
}
