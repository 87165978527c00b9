// Two-pole resonator: the impulse response against its closed form, and recovery.

#include "builtin/common/BuiltinResonator.h"

#include <cmath>
#include <gtest/gtest.h>

TEST (BuiltinResonator, ImpulseResponseIsTheDampedSinusoid)
{
    // h[n] = r^n · sin((n + 1)ω) / sin ω for y = x + 2r cos ω y1 − r² y2.
    for (const double r : { 0.5, 0.9, 0.999 })
        for (const double w : { 0.01, 0.3, 2.5 })
        {
            BuiltinResonator res;
            const float a1 = (float) (2.0 * r * std::cos (w)), a2 = (float) (r * r);
            for (int n = 0; n < 200; ++n)
            {
                const float y = res.step (n == 0 ? 1.0f : 0.0f, a1, a2);
                const double expected = std::pow (r, n) * std::sin ((n + 1) * w) / std::sin (w);
                ASSERT_NEAR (y, expected, 2e-3 * (1.0 + std::abs (expected))) << "r " << r << " w " << w << " n " << n;
            }
        }
}

TEST (BuiltinResonator, RecoverClearsANonFiniteState)
{
    BuiltinResonator res;
    res.step (std::numeric_limits<float>::infinity(), 1.0f, 0.5f);
    res.step (0.0f, 1.0f, 0.5f);
    EXPECT_TRUE (res.recover());
    EXPECT_EQ (res.y1, 0.0f);
    EXPECT_EQ (res.y2, 0.0f);
    EXPECT_FALSE (res.recover());
    EXPECT_EQ (res.step (1.0f, 1.0f, 0.5f), 1.0f);
}
