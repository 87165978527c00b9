// The live workers' pace, fed block times as a machine would give them: workers that save time stay, workers that
// save too little or stall blocks go back to the audio thread for a hold that grows while the trials fail and
// starts over once one pays.
#include "mix/LivePace.h"

#include <gtest/gtest.h>
#include <functional>

namespace
{
constexpr double period = 2667.0;   // 128 frames at 48 kHz, in microseconds

// `count` blocks through the pace: handed over where it allows (taking `withWorkers` of a one-thread `alone`),
// else alone. The blocks handed over.
int play (LivePace& pace, int count, double alone, const std::function<double (int block)>& withWorkers)
{
    int handed = 0;
    for (int b = 0; b < count; ++b)
    {
        if (pace.allows())
        {
            pace.handedOver (withWorkers (b), alone, period);
            ++handed;
        }
        else
        {
            pace.ranAlone();
        }
    }
    return handed;
}
} // namespace

// A window is judged on the share of one thread's time its blocks took, and on its stalls.
TEST (LivePace, AWindowPaysWhenItSavesATenthAndStallsAtMostOnce)
{
    struct Case { const char* what; double share; int stallEvery; bool holds; };
    const Case cases[] = {
        { "half the time", 0.5, 0, false },
        { "just under nine tenths", 0.89, 0, false },
        { "nine tenths", 0.9, 0, true },
        { "slower than one thread", 1.3, 0, true },
        { "half the time, one stall", 0.5, 64, false },
        { "half the time, a stall every 20 blocks", 0.5, 20, true },
    };
    for (const auto& c : cases)
    {
        LivePace pace;
        play (pace, LivePace::windowBlocks, 1000.0, [&] (int b) {
            return c.stallEvery > 0 && b % c.stallEvery == c.stallEvery - 1 ? 1000.0 + 0.3 * period : c.share * 1000.0;
        });
        EXPECT_EQ (pace.holds(), c.holds ? 1u : 0u) << c.what;
        EXPECT_EQ (pace.allows(), ! c.holds) << c.what;
    }
}

// Workers that never pay are tried again less and less often, up to the longest hold; a trial that pays keeps them
// and the next hold starts from the shortest again.
TEST (LivePace, HoldsGrowWhileTrialsFailAndStartOverOnceOnePays)
{
    LivePace pace;
    const auto slower = [] (int) { return 1200.0; };
    int64_t expected = LivePace::firstHoldBlocks;
    for (int trial = 0; trial < 8; ++trial)
    {
        EXPECT_EQ (play (pace, LivePace::windowBlocks, 1000.0, slower), LivePace::windowBlocks);
        EXPECT_FALSE (pace.allows());
        // The hold lasts its blocks exactly, then the next trial begins.
        EXPECT_EQ (play (pace, (int) expected - 1, 1000.0, slower), 0) << "trial " << trial;
        EXPECT_EQ (play (pace, 1, 1000.0, slower), 0);
        EXPECT_TRUE (pace.allows());
        expected = std::min<int64_t> (expected * 2, LivePace::firstHoldBlocks * LivePace::longestHoldFactor);
    }
    EXPECT_EQ (pace.holds(), 8u);

    // A trial that pays: the workers stay for as long as they keep paying.
    EXPECT_EQ (play (pace, 10 * LivePace::windowBlocks, 1000.0, [] (int) { return 450.0; }), 10 * LivePace::windowBlocks);
    EXPECT_EQ (pace.holds(), 8u);
    EXPECT_EQ (pace.nextHoldBlocks(), LivePace::firstHoldBlocks);
}

// Two stalls end the window at once: the blocks go back to the audio thread without waiting for its end.
TEST (LivePace, TwoStallsSendTheBlocksBackAtOnce)
{
    LivePace pace;
    EXPECT_EQ (play (pace, 10, 1000.0, [] (int b) { return b == 3 || b == 5 ? 1000.0 + period : 500.0; }), 6);
    EXPECT_EQ (pace.holds(), 1u);
}
