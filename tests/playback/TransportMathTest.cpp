/*
 * Checks the transport arithmetic as plain function calls, with no host or audio device running.
 * Table-driven cases cover the clamps and conversions, while the block advance is stepped through
 * single 512-frame blocks at 48 kHz. Loops are built with usableLoop and then passed to the seek
 * and advance calls, so those cases rely on its result. Positions and loop bounds are in beats.
 * Non-finite inputs appear throughout because each has a defined fallback.
 */
#include "playback/TransportMath.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace tmath = TransportMath;

TEST (TransportMath, TimeSignatureClampAndSnap)
{
    struct Case { int num, den, wantNum, wantDen; };
    // Numerators are held to 1..16 and denominators go to the nearest of the powers of two, with
    // ties going down: 3 gives 2, 6 gives 4, 12 gives 8. The huge values pin the cutoff: a
    // denominator 1 << 30 or more away from every candidate gives 4, so (1 << 30) + 15 still
    // reaches 16 but (1 << 30) + 16 does not.
    const Case cases[] {
        { 0, 3, 1, 2 },   { 20, 12, 16, 8 },   { 4, 6, 4, 4 },      { 7, 8, 7, 8 },
        { 3, -5, 3, 1 },  { 3, 1000, 3, 16 },  { 3, 0, 3, 1 },      { 3, 17, 3, 16 },
        { 3, -2000000000, 3, 4 },              { 3, 2000000000, 3, 4 },
        { 3, -(1 << 30) + 2, 3, 1 },           { 3, -(1 << 30) + 1, 3, 4 },
        { 3, (1 << 30) + 15, 3, 16 },          { 3, (1 << 30) + 16, 3, 4 },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (tmath::clampTimeSigNumerator (c.num), c.wantNum) << c.num;
        EXPECT_EQ (tmath::snapTimeSigDenominator (c.den), c.wantDen) << c.den;
    }
}

TEST (TransportMath, SeekWrapsWhilePlayingLoopedAndClampsOtherwise)
{
    const auto loop = tmath::usableLoop (8.0, 16.0);
    struct Case { double target; bool loopingAndPlaying; double want; };
    // Looped seeks wrap by the loop length of 8: 35 is 27 past the start, 27 mod 8 is 3, giving
    // 11; 2 is 6 before it and wraps forward to 10. The end itself maps to the start. Otherwise
    // the target is clamped to 0..32.
    const Case cases[] {
        { 35.0, true, 11.0 }, { 16.0, true, 8.0 }, { 2.0, true, 10.0 }, { 8.0, true, 8.0 },
        { std::numeric_limits<double>::quiet_NaN(), true, 8.0 },
        { 35.0, false, 32.0 }, { 16.0, false, 16.0 }, { 2.0, false, 2.0 }, { -3.0, false, 0.0 },
        { std::numeric_limits<double>::quiet_NaN(), false, 0.0 },
        { std::numeric_limits<double>::infinity(), false, 32.0 },
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ (tmath::seekPosition (c.target, c.loopingAndPlaying, loop, 32.0), c.want) << c.target;

    // An arrangement shorter than one beat still spans one beat.
    EXPECT_DOUBLE_EQ (tmath::seekPosition (5.0, false, loop, 0.25), 1.0);
}

TEST (TransportMath, UsableLoopIsAtLeastOneThirtySecond)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case { double start, end, wantStart, wantEnd; };
    // An empty, reversed or too short loop keeps its start and gets its end moved to 1/32 beat
    // later. A NaN start becomes 0, and a NaN end is treated like one that is too short.
    const Case cases[] {
        { 4.0, 4.0, 4.0, 4.0 + 1.0 / 32 }, { 4.0, 2.0, 4.0, 4.0 + 1.0 / 32 },
        { nan, 8.0, 0.0, 8.0 },            { 2.0, nan, 2.0, 2.0 + 1.0 / 32 },
        { 0.0, 0.01, 0.0, 1.0 / 32 },
    };
    for (const auto& c : cases)
    {
        const auto loop = tmath::usableLoop (c.start, c.end);
        EXPECT_DOUBLE_EQ (loop.start, c.wantStart);
        EXPECT_DOUBLE_EQ (loop.end, c.wantEnd);
    }
}

TEST (TransportMath, BlockAdvanceLoopsAndStopsAtTheEnd)
{
    // Beats per second times the block's length in seconds: 2 x 0.010667.
    const double perBlock = 120.0 / 60.0 * 512 / 48000.0; // 0.021333...
    const auto loop04 = tmath::usableLoop (0.0, 4.0);

    auto a = tmath::advanceBlock (0.0, perBlock, true, 120.0, loop04, 16.0, 512, 48000.0);
    EXPECT_NEAR (a.position, perBlock, 1e-12);
    EXPECT_FALSE (a.reachedEnd);

    // Starts half a block before the loop end, so the other half must carry over past the loop
    // start rather than be dropped.
    a = tmath::advanceBlock (4.0 - perBlock / 2, perBlock, true, 120.0, loop04, 16.0, 512, 48000.0);
    EXPECT_NEAR (a.position, perBlock / 2, 1e-9);

    // Outside the loop when looping is switched on: moved into it by the first block.
    a = tmath::advanceBlock (10.0, perBlock, true, 120.0, loop04, 16.0, 512, 48000.0);
    // 10 wraps to 10 mod 4 = 2 before the block is added.
    EXPECT_NEAR (a.position, 2.0 + perBlock, 1e-9);

    // Landing within 1e-9 loop lengths of a boundary goes to the loop start exactly.
    a = tmath::advanceBlock (4.0 - perBlock + 1e-10, perBlock, true, 120.0, loop04, 16.0, 512, 48000.0);
    // The raw result is 1e-10 past the end, inside the tolerance of 4e-9 for a 4-beat loop. The
    // comparison is exact because a leftover 1e-10 must not survive.
    EXPECT_EQ (a.position, 0.0);

    // The looping advance re-reads and clamps the tempo; a non-finite position goes to the start.
    a = tmath::advanceBlock (0.0, perBlock, true, 1000.0, loop04, 16.0, 512, 48000.0);
    // The increment passed in is for 120 BPM, yet the step follows 1000 clamped to 300: 5 x 512 /
    // 48000 = 0.0533 beats.
    EXPECT_NEAR (a.position, 300.0 / 60.0 * 512 / 48000.0, 1e-12);
    a = tmath::advanceBlock (std::numeric_limits<double>::infinity(), perBlock, true, 120.0, loop04, 16.0, 512, 48000.0);
    EXPECT_EQ (a.position, 0.0);

    // Not looping: stops and parks at the end; an arrangement below 1 beat ends at 1.
    a = tmath::advanceBlock (16.0 - perBlock / 2, perBlock, false, 120.0, loop04, 16.0, 512, 48000.0);
    EXPECT_TRUE (a.reachedEnd);
    EXPECT_EQ (a.position, 16.0);
    // 0.99 + 0.0213 passes 1, the shortest end allowed, although the arrangement is given as 0.5.
    a = tmath::advanceBlock (0.99, perBlock, false, 120.0, loop04, 0.5, 512, 48000.0);
    EXPECT_TRUE (a.reachedEnd);
    EXPECT_EQ (a.position, 1.0);
    a = tmath::advanceBlock (2.0, perBlock, false, 120.0, loop04, 16.0, 512, 48000.0);
    EXPECT_FALSE (a.reachedEnd);
    EXPECT_NEAR (a.position, 2.0 + perBlock, 1e-12);
}

TEST (TransportMath, PlayStartAndVelocityAndTempo)
{
    // Starting from the end rewinds to 0 unless the flag is true; a position before the end is
    // kept.
    EXPECT_EQ (tmath::playStartPosition (16.0, false, 16.0), 0.0);
    EXPECT_EQ (tmath::playStartPosition (16.0, true, 16.0), 16.0);
    EXPECT_EQ (tmath::playStartPosition (3.0, false, 16.0), 3.0);

    struct V { float in; int want; };
    // Scaled by 127 and rounded: 0.5 gives 63.5, so 64, and 0.8 gives 101.6, so 102. The floor is
    // 1, as a MIDI note-on with velocity 0 means note-off.
    const V velocities[] { { 0.0f, 1 }, { -1.0f, 1 }, { 0.5f, 64 }, { 1.0f, 127 }, { 2.0f, 127 },
                           { std::numeric_limits<float>::quiet_NaN(), 1 }, { 0.8f, 102 } };
    for (const auto& v : velocities)
        EXPECT_EQ (tmath::velocityToMidi (v.in), v.want) << v.in;

    EXPECT_EQ (tmath::clampTempo (0.0), 40.0);
    EXPECT_EQ (tmath::clampTempo (1000.0), 300.0);
    // Infinity falls back to 120 instead of being clamped to the upper limit of 300.
    EXPECT_EQ (tmath::clampTempo (std::numeric_limits<double>::infinity()), 120.0);
    EXPECT_EQ (tmath::clampTempo (128.5), 128.5);
}
