// Smoother, dry/wet mix, phasor and mid/side against their closed forms.

#include "builtin/common/BuiltinDryWet.h"
#include "builtin/common/BuiltinMidSide.h"
#include "builtin/common/BuiltinPhasor.h"
#include "builtin/common/BuiltinSmoother.h"

#include <gtest/gtest.h>

// Drives each helper with inputs whose result can be worked out by hand. The smoother and the
// phasor carry state between calls, so they are stepped sample by sample over a known time, while
// the mix and the mid/side pair are checked on single values.
TEST (BuiltinSmoother, StepResponseIsGeometric)
{
    const float a = BuiltinFxMath::smoothingCoefficient (0.08f, 48000.0f);
    BuiltinSmoother s;
    s.snap (1.0f);
    // Heading from 1 to 0, each step leaves the share (1 - a) of the value, hence the power of n.
    // 3840 steps are 0.08 s · 48000, so the loop ends one time constant in, near 0.368.
    for (int n = 1; n <= 3840; ++n)
    {
        s.next (0.0f, a);
        if (n % 960 == 0)
            EXPECT_NEAR (s.value, std::pow (1.0 - (double) a, n), 1e-4) << n;
    }
    EXPECT_NEAR (s.value, std::exp (-1.0), 1e-3) << "80 ms at 48 kHz is one time constant";
    s.snap (0.3f);
    EXPECT_EQ (s.value, 0.3f);
}

TEST (BuiltinDryWet, SharesAreExactAtTheEnds)
{
    const float dry = 0.37f, wet = -0.81f;
    // The ends demand exact equality, so a rounding residue from the other input fails; the
    // quarter mix is 0.2775 - 0.2025 = 0.075 and may round.
    EXPECT_EQ (BuiltinDryWet::of (0.0f) (dry, wet), dry);
    EXPECT_EQ (BuiltinDryWet::of (1.0f) (dry, wet), wet);
    EXPECT_FLOAT_EQ (BuiltinDryWet::of (0.25f) (dry, wet), 0.75f * dry + 0.25f * wet);
}

TEST (BuiltinPhasor, AdvancesAtItsRateAndStaysInOnePeriod)
{
    struct Case { float period, rateHz; };
    for (const auto& c : { Case { 1.0f, 1.0f }, Case { 1.0f, 7.3f }, Case { BuiltinFxMath::twoPiF, 0.25f } })
    {
        BuiltinPhasor p;
        // The step is a share of the period, so one second at 7.3 Hz gives 7 wraps and ends near
        // 0.3 of a period.
        const float inc = c.rateHz * c.period / 48000.0f;
        int wraps = 0;
        float previous = 0.0f;
        for (int i = 0; i < 48000; ++i)
        {
            const float now = p.advance (inc, c.period);
            ASSERT_GE (now, 0.0f);
            ASSERT_LT (now, c.period);
            // The step is positive, so the phase falls only when it wraps.
            wraps += now < previous ? 1 : 0;
            previous = now;
        }
        EXPECT_EQ (wraps, (int) std::floor (c.rateHz)) << c.rateHz << " Hz wraps once per cycle";
        const double expected = std::fmod (c.rateHz, 1.0) * c.period;
        EXPECT_NEAR (p.phase, expected, 2e-3 * c.period) << c.rateHz;
    }
}

TEST (BuiltinMidSide, WidthScalesTheSideOnly)
{
    // Mid is (0.8 - 0.2) / 2 = 0.3 and side (0.8 + 0.2) / 2 = 0.5, so width 0 leaves 0.3 on both
    // channels and width 2 doubles the side to 1.
    const float l = 0.8f, r = -0.2f;
    const auto same = BuiltinMidSide::encode (l, r, 1.0f);
    EXPECT_FLOAT_EQ (same.left(), l);
    EXPECT_FLOAT_EQ (same.right(), r);
    const auto mono = BuiltinMidSide::encode (l, r, 0.0f);
    EXPECT_FLOAT_EQ (mono.left(), 0.3f);
    EXPECT_FLOAT_EQ (mono.right(), 0.3f);
    const auto wide = BuiltinMidSide::encode (l, r, 2.0f);
    EXPECT_FLOAT_EQ (wide.mid, 0.3f);
    EXPECT_FLOAT_EQ (wide.side, 1.0f);
}
