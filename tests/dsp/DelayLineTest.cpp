// The delay line: integer and linear reads against the written history, clamping, and the rule that
// it never holds a non-finite value.

#include "dsp/DelayLine.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

TEST (DelayLine, ReadsCountBackFromTheWritePosition)
{
    DelayLine line;
    line.prepare (16);
    EXPECT_EQ (line.size(), 16);
    std::vector<float> history;
    for (int i = 0; i < 40; ++i) // wraps the ring twice
    {
        const float x = (float) (i * i % 17) - 8.0f;
        line.write (x);
        history.push_back (x);
        const int n = (int) history.size();
        // Write-then-read: delay 1 is the sample just written.
        for (int d = 1; d <= std::min (n, 15); ++d)
            ASSERT_EQ (line.at (d), history[(size_t) (n - d)]) << i << " delay " << d;
        if (n >= 10)
            for (float d : { 1.0f, 2.5f, 7.25f, 8.875f })
            {
                const int k = (int) std::floor (d);
                const float f = d - (float) k;
                const float expected = (1.0f - f) * history[(size_t) (n - k)] + f * history[(size_t) (n - k - 1)];
                ASSERT_FLOAT_EQ (line.read (d), expected) << i << " delay " << d;
            }
    }
}

TEST (DelayLine, ClampsReadsAndStoresNonFiniteAsZero)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    DelayLine line;
    line.prepare (2);
    EXPECT_EQ (line.size(), 4) << "a line holds at least four samples";
    line.prepare (8);
    for (int i = 1; i <= 8; ++i)
        line.write ((float) i);
    EXPECT_EQ (line.read (100.0f), line.read (6.0f)) << "held to size - 2";
    EXPECT_EQ (line.read (-3.0f), line.read (0.0f));
    EXPECT_EQ (line.read (nan), line.read (0.0f)) << "a NaN delay reads inside the line";

    for (float bad : { nan, inf, -inf })
    {
        line.write (bad);
        EXPECT_EQ (line.at (1), 0.0f);
    }

    line.clear();
    EXPECT_EQ (line.size(), 8);
    for (int d = 0; d < 8; ++d)
        EXPECT_EQ (line.at (d), 0.0f);
    line.release();
    EXPECT_TRUE (line.empty());
}

TEST (DelayLine, RingIndicesFollowTheWrites)
{
    // Devices that keep read positions as ring indices see sample k of the history at index k
    // mod size, and the write index is where the next sample goes.
    DelayLine line;
    line.prepare (5);
    for (int i = 0; i < 12; ++i)
    {
        EXPECT_EQ (line.writeIndex(), i % 5);
        line.write ((float) (100 + i));
        EXPECT_EQ (line.atIndex (i % 5), (float) (100 + i));
        EXPECT_EQ (line.atIndex (i % 5), line.at (1)) << "the index just written is delay 1";
    }
    line.clear();
    EXPECT_EQ (line.writeIndex(), 0);
}

TEST (DelayLine, RunsOfReadsAndWritesGiveWhatSampleBySampleGives)
{
    // Runs that start anywhere on the ring, cross its end, and read up to the oldest sample,
    // against a twin line read then written one sample at a time: the same values exactly, the
    // same write position after, and non-finite writes stored as 0 either way.
    struct Case { int length; float delay; int run; };
    const Case cases[] = { { 16, 4.25f, 4 }, { 16, 14.5f, 7 }, { 37, 9.0f, 9 }, { 37, 35.0f, 16 }, { 100, 63.75f, 32 } };
    for (const auto& c : cases)
    {
        DelayLine runs, single;
        runs.prepare (c.length);
        single.prepare (c.length);
        const auto tap = runs.tap (c.delay);
        int n = 0;
        for (int block = 0; block < 13; ++block)
        {
            float in[64], out[64];
            for (int i = 0; i < c.run; ++i, ++n)
                in[i] = n % 29 == 5 ? std::numeric_limits<float>::infinity() : std::sin (0.37f * (float) n);
            float whole[64];
            runs.readRun (tap, out, c.run);
            runs.readRun (tap.whole, whole, c.run);
            runs.writeRun (in, c.run);
            for (int i = 0; i < c.run; ++i)
            {
                ASSERT_EQ (out[i], single.read (tap)) << "length " << c.length << " sample " << n - c.run + i;
                ASSERT_EQ (whole[i], single.at (tap.whole)) << "length " << c.length << " sample " << n - c.run + i;
                single.write (in[i]);
            }
            ASSERT_EQ (runs.writeIndex(), single.writeIndex());
        }
        for (int d = 0; d < c.length; ++d)
            ASSERT_EQ (runs.at (d), single.at (d)) << d;
    }
}

TEST (DelayLine, ReadsAfterARunOfWritesGiveWhatWriteThenReadGives)
{
    // Write-then-read lines: a run written, then each sample's read at its own delay as it stood
    // just after that sample's write. Delays that move within the run, that reach the oldest
    // sample the run leaves (size − run), and runs that cross the ring's end, against a twin
    // written and read one sample at a time.
    struct Case { int length; int run; float shortest, longest; };
    const Case cases[] = { { 16, 4, 1.0f, 12.0f }, { 37, 9, 1.0f, 28.0f }, { 37, 16, 2.5f, 21.0f }, { 100, 32, 10.25f, 68.0f } };
    for (const auto& c : cases)
    {
        DelayLine runs, single;
        runs.prepare (c.length);
        single.prepare (c.length);
        int n = 0;
        for (int block = 0; block < 13; ++block)
        {
            float in[64], delays[64], out[64];
            for (int i = 0; i < c.run; ++i, ++n)
            {
                in[i] = std::sin (0.37f * (float) n);
                const float phase = 0.5f + 0.5f * std::sin (0.9f * (float) n);
                delays[i] = c.shortest + (c.longest - c.shortest) * phase;
            }
            delays[c.run / 2] = c.longest;
            runs.writeRun (in, c.run);
            runs.readRunAfterWrites (delays, out, c.run);
            for (int i = 0; i < c.run; ++i)
            {
                single.write (in[i]);
                ASSERT_EQ (out[i], single.read (delays[i])) << "length " << c.length << " sample " << n - c.run + i;
            }
        }
    }
}
