// The look-ahead ring: delays by the count it is given, passes when it cannot, and never holds a
// non-finite value.

#include "builtin/common/BuiltinLookaheadRing.h"

#include <gtest/gtest.h>
#include <limits>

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
