// The callback's duration counts that the full status reports.
#include "engine/CallbackTiming.h"

#include <gtest/gtest.h>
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
