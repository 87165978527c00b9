// The shared arithmetic against its closed forms: decibels, coefficients, guards.

#include "builtin/common/BuiltinFxMath.h"

#include <gtest/gtest.h>
#include <limits>

using namespace BuiltinFxMath;

namespace
{
constexpr float posInf = std::numeric_limits<float>::infinity();
const float qNaN = std::numeric_limits<float>::quiet_NaN();
} // namespace

TEST (BuiltinFxMath, DecibelsAreTenToTheTwentieth)
{
    for (float dB : { -70.0f, -24.0f, -6.0f, -0.3f, 0.0f, 3.0f, 12.0f, 35.0f })
    {
        const double expected = std::pow (10.0, dB / 20.0);
        EXPECT_NEAR (dbToGain (dB), expected, expected * 2e-6) << dB;
        EXPECT_NEAR (gainToDb ((float) expected), dB, 1e-4) << dB;
    }
    EXPECT_EQ (dbToGain (0.0f), 1.0f);
    EXPECT_EQ (gainToDb (0.0f), -posInf);
}

TEST (BuiltinFxMath, FrequencyWarpAndCoefficients)
{
    struct Case { double f, sr, expected; };
    for (const auto& c : { Case { 5.0, 48000.0, 20.0 }, Case { 19.99, 48000.0, 20.0 }, Case { 20.0, 48000.0, 20.0 },
                           Case { 1000.0, 48000.0, 1000.0 }, Case { 30000.0, 48000.0, 21600.0 },
                           Case { 1000.0, 40.0, 18.0 }, Case { 10.0, 40.0, 20.0 } })
        EXPECT_DOUBLE_EQ (warpFrequency (c.f, c.sr), c.expected) << c.f << " at " << c.sr;

    EXPECT_NEAR (onePoleCoefficient (1000.0, 48000.0), std::exp (-2.0 * M_PI * 1000.0 / 48000.0), 1e-7);
    EXPECT_EQ (onePoleCoefficient (0.0, 48000.0), 1.0f);

    // A follower with the coefficient of τ ms closes 1 − 1/e of a step in τ·sr/1000 samples; a
    // smoother with the step of τ s does the same.
    for (float ms : { 1.0f, 10.0f, 100.0f })
    {
        const float k = followerCoefficient (ms, 48000.0);
        const float a = smoothingCoefficient (ms * 0.001f, 48000.0f);
        const int n = (int) std::lround (ms * 48.0);
        EXPECT_NEAR (1.0 - std::pow ((double) k, n), 1.0 - std::exp (-1.0), 1e-4) << ms;
        EXPECT_NEAR (1.0 - std::pow (1.0 - (double) a, n), 1.0 - std::exp (-1.0), 1e-4) << ms;
    }
}

TEST (BuiltinFxMath, GuardsForNonFiniteValues)
{
    struct Case { float x, guarded, finite, clamped; };
    for (const auto& c : { Case { 0.5f, 0.5f, 0.5f, 0.5f }, Case { -9.0f, -8.0f, -9.0f, -1.0f }, Case { 9.0f, 8.0f, 9.0f, 1.0f },
                           Case { qNaN, 0.0f, 0.0f, -1.0f }, Case { posInf, 0.0f, 0.0f, 1.0f }, Case { -posInf, 0.0f, 0.0f, -1.0f } })
    {
        EXPECT_EQ (feedbackGuard (c.x), c.guarded) << c.x;
        EXPECT_EQ (finiteOr0 (c.x), c.finite) << c.x;
        EXPECT_EQ (clampOrLow (c.x, -1.0f, 1.0f), c.clamped) << c.x;
    }

    float values[4] = { 1.0f, -3.4e38f, 1e-42f, 0.0f };
    EXPECT_TRUE (allFinite (values, 4)) << "large, subnormal and zero values are finite";
    EXPECT_FALSE (resetIfNonFinite (values));
    EXPECT_EQ (values[1], -3.4e38f) << "a finite state is left exactly as it was";

    for (float bad : { qNaN, posInf, -posInf })
    {
        float state[3] = { 0.25f, bad, 0.5f };
        EXPECT_FALSE (allFinite (state, 3));
        EXPECT_TRUE (resetIfNonFinite (state));
        EXPECT_TRUE (state[0] == 0.0f && state[1] == 0.0f && state[2] == 0.0f) << "the whole recursion restarts";

        float single = bad;
        EXPECT_TRUE (resetIfNonFinite (single));
        EXPECT_EQ (single, 0.0f);
    }
}
