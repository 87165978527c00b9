// The delay line and the look-ahead ring: integer and linear reads against the written history,
// clamping, and the rule that neither holds a non-finite value.

#include "builtin/common/BuiltinAllpass.h"
#include "builtin/common/BuiltinDelayLine.h"
#include "builtin/common/BuiltinLookaheadRing.h"

#include <gtest/gtest.h>
#include <limits>

TEST (BuiltinDelayLine, ReadsCountBackFromTheWritePosition)
{
    BuiltinDelayLine line;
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

TEST (BuiltinDelayLine, ClampsReadsAndStoresNonFiniteAsZero)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    BuiltinDelayLine line;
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

TEST (BuiltinDelayLine, RingIndicesFollowTheWrites)
{
    // Devices that keep read positions as ring indices see sample k of the history at index k
    // mod size, and the write index is where the next sample goes.
    BuiltinDelayLine line;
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

TEST (BuiltinLookaheadRing, DelaysByTheGivenCountOrPasses)
{
    BuiltinLookaheadRing ring;
    float l = 1.0f, r = 2.0f;
    ring.process (l, r, 3);
    EXPECT_EQ (l, 1.0f) << "an empty ring passes";

    ring.prepare (8);
    for (int delay : { 0, 3, 7, 8, 20 })
    {
        ring.clear();
        for (int i = 1; i <= 20; ++i)
        {
            float a = (float) i, b = (float) -i;
            ring.process (a, b, delay);
            const bool delays = delay > 0 && delay < 8;
            const float expected = delays ? (i > delay ? (float) (i - delay) : 0.0f) : (float) i;
            ASSERT_EQ (a, expected) << "delay " << delay << " sample " << i;
            ASSERT_EQ (b, -expected);
        }
    }

    ring.clear();
    float bad = std::numeric_limits<float>::quiet_NaN(), other = std::numeric_limits<float>::infinity();
    ring.process (bad, other, 2);
    float a = 0.0f, b = 0.0f;
    ring.process (a, b, 2);
    a = b = 0.0f;
    ring.process (a, b, 2);
    EXPECT_EQ (a, 0.0f) << "a NaN leaves the ring as 0";
    EXPECT_EQ (b, 0.0f);
}

TEST (BuiltinAllpass, ImpulseResponseIsMinusGThenPowersOfG)
{
    BuiltinAllpass ap;
    ap.line.prepare (64);
    ap.delay = 5;
    ap.gain = 0.6f;
    const double g = 0.6;
    for (int n = 0; n < 30; ++n)
    {
        const float y = ap.process (n == 0 ? 1.0f : 0.0f);
        double expected = 0.0;
        if (n == 0)
            expected = -g;
        else if (n % 5 == 0)
            expected = std::pow (g, n / 5 - 1);
        ASSERT_NEAR (y, expected, 1e-6) << n;
    }
}
