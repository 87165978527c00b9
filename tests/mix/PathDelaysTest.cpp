// The delay lines of routed feeds, sends and bus inputs: exact whole-sample delays across blocks, the tail that a
// line plays out after its input fell silent, and a line that stops running forgets what it held.
#include "mix/PathDelays.h"
#include "support/RealtimeCounter.h"

#include <gtest/gtest.h>
#include <vector>

using orvantix::test::RealtimeCounter;

namespace
{
// A stereo block whose left channel holds an impulse of 1 at `at` and whose right holds 0.5 there; silence elsewhere.
juce::AudioBuffer<float> impulseBlock (int frames, int at)
{
    juce::AudioBuffer<float> b (2, frames);
    b.clear();
    if (at >= 0 && at < frames)
    {
        b.setSample (0, at, 1.0f);
        b.setSample (1, at, 0.5f);
    }
    return b;
}

// The frames of a run of blocks (a channel) at which the value is not 0.
std::vector<int> nonZero (const std::vector<float>& samples)
{
    std::vector<int> frames;
    for (size_t i = 0; i < samples.size(); ++i)
        if (samples[i] != 0.0f)
            frames.push_back ((int) i);
    return frames;
}
} // namespace

TEST (PathDelays, DelaysByWholeSamplesAcrossBlocksInPlaceAndIntoATarget)
{
    constexpr int block = 64;
    struct Case { int delay; int impulse; };
    for (const auto c : { Case { 1, 0 }, Case { 37, 10 }, Case { 64, 63 }, Case { 200, 5 } })
    {
        SCOPED_TRACE (c.delay);
        PathDelay inPlace, added;
        inPlace.prepare (c.delay);
        added.prepare (c.delay);
        std::vector<float> leftInPlace, rightInPlace, leftAdded;
        int breaches = 0;
        for (int b = 0; b < 8; ++b)
        {
            auto work = impulseBlock (block, b == 0 ? c.impulse : -1);
            juce::AudioBuffer<float> target (2, block);
            target.clear();
            {
                RealtimeCounter counter;
                added.addDelayed (work, target, block, 0.25f);
                inPlace.process (work, block);
                breaches += counter.allocations();
            }
            for (int k = 0; k < block; ++k)
            {
                leftInPlace.push_back (work.getSample (0, k));
                rightInPlace.push_back (work.getSample (1, k));
                leftAdded.push_back (target.getSample (0, k));
            }
        }
        EXPECT_EQ (breaches, 0);
        EXPECT_EQ (nonZero (leftInPlace), std::vector<int> { c.impulse + c.delay });
        EXPECT_FLOAT_EQ (rightInPlace[(size_t) (c.impulse + c.delay)], 0.5f);
        EXPECT_EQ (nonZero (leftAdded), std::vector<int> { c.impulse + c.delay });
        EXPECT_FLOAT_EQ (leftAdded[(size_t) (c.impulse + c.delay)], 0.25f);
    }
}

// A line is pending from the block its input carried signal until `delay` samples of silence have gone in; a line that
// did not run in a block forgets what it held, so a later run does not replay it.
TEST (PathDelays, PendsUntilPlayedOutAndForgetsWhenItStopsRunning)
{
    constexpr int block = 32;
    PathDelay line;
    line.prepare (50);
    auto work = impulseBlock (block, 31);
    line.process (work, block);
    EXPECT_TRUE (line.pending());
    line.settle();
    auto silent = impulseBlock (block, -1);
    line.process (silent, block);   // 32 silent samples: still 18 to go
    EXPECT_TRUE (line.pending());
    line.settle();
    line.process (silent, block);
    EXPECT_FALSE (line.pending());
    EXPECT_EQ (silent.getSample (0, 31 + 50 - 2 * block), 1.0f) << "the impulse came out while the line played out";

    auto again = impulseBlock (block, 0);
    line.process (again, block);
    line.settle();
    line.settle();   // a block in which it did not run: what it held is gone
    auto later = impulseBlock (block, -1);
    line.process (later, block);
    line.process (later, block);
    EXPECT_EQ (later.findMinMax (0, 0, block).getEnd(), 0.0f);
    EXPECT_FALSE (line.pending());
}

TEST (PathDelays, OnlyNonZeroAmountsGetLinesAndTheyAreFoundByTrackAndSlot)
{
    PathDelays::Amounts amounts;
    EXPECT_FALSE (amounts.any());
    amounts.input[3] = 256;
    amounts.feed[5] = 10;
    amounts.send[7][2] = 512;
    ASSERT_TRUE (amounts.any());
    PathDelays delays (amounts);
    ASSERT_NE (delays.input (3), nullptr);
    EXPECT_EQ (delays.input (3)->delay(), 256);
    EXPECT_EQ (delays.feed (5)->delay(), 10);
    EXPECT_EQ (delays.send (7, 2)->delay(), 512);
    for (auto* none : { delays.input (4), delays.feed (3), delays.send (7, 1), delays.send (7, 8), delays.input (64), delays.feed (-1) })
        EXPECT_EQ (none, nullptr);
    EXPECT_TRUE (amounts == delays.amounts);
    auto other = amounts;
    other.send[7][2] = 511;
    EXPECT_TRUE (other != amounts);
}
