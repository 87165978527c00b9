#include "render/RecordingFifo.h"

#include <gtest/gtest.h>
#include <vector>

TEST (RecordingFifo, RingHoldsFourSecondsInAPowerOfTwo)
{
    struct Case { double rate; int32_t frames; };
    // max(ceil(4 x rate), 2048) rounded up to a power of two; 48000 stands in for a missing rate.
    for (const auto c : { Case { 0.0, 262144 }, Case { -1.0, 262144 }, Case { 8000.0, 32768 }, Case { 22050.0, 131072 },
                          Case { 44100.0, 262144 }, Case { 48000.0, 262144 }, Case { 88200.0, 524288 },
                          Case { 96000.0, 524288 }, Case { 176400.0, 1048576 }, Case { 192000.0, 1048576 },
                          Case { 100.0, 2048 } })
    {
        SCOPED_TRACE (c.rate);
        EXPECT_EQ (RecordingFifo::capacityForRate (c.rate), c.frames);
    }
}

TEST (RecordingFifo, OneSlotStaysFreeAndShortPushesAreCounted)
{
    RecordingFifo ring (RecordingFifo::capacityForRate (48000.0));
    ASSERT_EQ (ring.capacity(), 262144);
    std::vector<float> block (262144, 0.25f);

    // Filling an empty 48 kHz ring takes 262,143 frames; the last one is an overrun.
    EXPECT_EQ (ring.tryPush (block.data(), block.data(), 262144), 262143);
    EXPECT_EQ (ring.overrunFrames(), 1u);
    EXPECT_EQ (ring.overrunEvents(), 1u);

    // A full ring queues nothing and counts the whole push as one event.
    EXPECT_EQ (ring.tryPush (block.data(), block.data(), 100), 0);
    EXPECT_EQ (ring.overrunFrames(), 101u);
    EXPECT_EQ (ring.overrunEvents(), 2u);

    // With k free frames, a push of n > k queues k and counts n - k once.
    std::vector<float> out (2 * 1000);
    ASSERT_EQ (ring.pop (out.data(), 1000), 1000);
    EXPECT_EQ (ring.tryPush (block.data(), block.data(), 1500), 1000);
    EXPECT_EQ (ring.overrunFrames(), 601u);
    EXPECT_EQ (ring.overrunEvents(), 3u);
    EXPECT_EQ (ring.available(), 262143);
}

// Frames lost to a full ring leave a gap where they were lost: the reader reaches it after the frames before it, takes
// its length once (the losses while nothing fitted added up), and goes on with the frames after it.
TEST (RecordingFifo, LostFramesLeaveAGapInTheirPlace)
{
    RecordingFifo ring (8);   // 7 usable
    std::vector<float> a (10, 1.0f), b (4, 2.0f), out (2 * 16);
    EXPECT_EQ (ring.tryPush (a.data(), a.data(), 10), 7);    // 3 lost after frame 7
    EXPECT_EQ (ring.tryPush (a.data(), a.data(), 5), 0);     // 5 more at the same place
    EXPECT_EQ (ring.takeGap(), 0u);                          // the reader is not there yet
    ASSERT_EQ (ring.pop (out.data(), 4), 4);
    EXPECT_EQ (ring.tryPush (b.data(), b.data(), 4), 4);     // the gap goes out before these
    EXPECT_TRUE (ring.hasWork());
    ASSERT_EQ (ring.pop (out.data(), 16), 3);                // up to the gap only
    EXPECT_EQ (ring.takeGap(), 8u);
    EXPECT_EQ (ring.takeGap(), 0u);
    ASSERT_EQ (ring.pop (out.data(), 16), 4);
    EXPECT_EQ (out[0], 2.0f);
    EXPECT_FALSE (ring.hasWork());
    EXPECT_EQ (ring.overrunFrames(), 8u);

    // While every gap slot waits for the reader, frames that would follow a new gap are lost with it instead.
    RecordingFifo full (128);
    std::vector<float> fill (127, 0.5f), two (2, 0.5f);
    ASSERT_EQ (full.tryPush (fill.data(), fill.data(), 127), 127);
    for (int i = 0; i <= RecordingFifo::gapSlots; ++i)
    {
        ASSERT_EQ (full.pop (out.data(), 1), 1);
        ASSERT_EQ (full.tryPush (two.data(), two.data(), 2), 1) << i;   // one fits; the other is lost, a gap to come
    }
    ASSERT_EQ (full.pop (out.data(), 1), 1);
    EXPECT_EQ (full.tryPush (two.data(), two.data(), 2), 0);
    EXPECT_EQ (full.overrunFrames(), (uint64_t) RecordingFifo::gapSlots + 3);
}

TEST (RecordingFifo, MissingChannelsFollowTheStereoRules)
{
    struct Case { const char* name; bool left; bool right; float expectL; float expectR; };
    const float l[] = { 0.5f, -0.5f };
    const float r[] = { 0.25f, -0.25f };
    for (const auto& c : { Case { "both", true, true, 0.5f, 0.25f }, Case { "left only", true, false, 0.5f, 0.5f },
                           Case { "right only", false, true, 0.0f, 0.25f }, Case { "neither", false, false, 0.0f, 0.0f } })
    {
        SCOPED_TRACE (c.name);
        RecordingFifo ring (2048);
        ASSERT_EQ (ring.tryPush (c.left ? l : nullptr, c.right ? r : nullptr, 2), 2);
        float out[4] {};
        ASSERT_EQ (ring.pop (out, 2), 2);
        EXPECT_EQ (out[0], c.expectL);
        EXPECT_EQ (out[1], c.expectR);
        EXPECT_EQ (out[2], -c.expectL);
        EXPECT_EQ (out[3], -c.expectR);
    }
}

TEST (RecordingFifo, FramesComeOutInOrderAcrossTheWrap)
{
    RecordingFifo ring (2048);
    std::vector<float> left (700), right (700), out (2 * 700);
    float next = 0.0f, expect = 0.0f;
    // 20 rounds of 700 frames pass the 2048-frame end of the ring several times.
    for (int round = 0; round < 20; ++round)
    {
        for (int i = 0; i < 700; ++i, next += 1.0f)
        {
            left[(size_t) i] = next;
            right[(size_t) i] = -next;
        }
        ASSERT_EQ (ring.tryPush (left.data(), right.data(), 700), 700);
        ASSERT_EQ (ring.pop (out.data(), 700), 700);
        for (int i = 0; i < 700; ++i, expect += 1.0f)
        {
            ASSERT_EQ (out[(size_t) (2 * i)], expect);
            ASSERT_EQ (out[(size_t) (2 * i + 1)], -expect);
        }
    }
    EXPECT_EQ (ring.overrunEvents(), 0u);
}
