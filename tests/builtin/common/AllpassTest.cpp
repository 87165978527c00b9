// The allpass of the reverbs: its impulse response against the closed form.

#include "builtin/common/BuiltinAllpass.h"

#include <cmath>
#include <gtest/gtest.h>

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
