// One-pole low-pass and high-pass, the follower step and the detector level, against closed forms.

#include "builtin/common/BuiltinOnePole.h"
#include "support/BuiltinTestSupport.h"

#include <complex>
#include <gtest/gtest.h>
#include <limits>

using builtintest::sineGain;

TEST (BuiltinOnePole, LowAndHighPassMatchTheirTransferFunctions)
{
    const double sr = 48000.0;
    const float c = BuiltinOnePole::coefficient (1000.0f, sr);
    for (double f : { 100.0, 1000.0, 5000.0 })
    {
        const std::complex<double> z = std::polar (1.0, -2.0 * M_PI * f / sr);
        const std::complex<double> low = (1.0 - c) / (1.0 - (double) c * z);
        BuiltinOnePole lp, hp;
        EXPECT_NEAR (sineGain ([&] (float x) { return lp.lowPass (x, c); }, f, sr), std::abs (low), 2e-3) << f;
        EXPECT_NEAR (sineGain ([&] (float x) { return hp.highPass (x, c); }, f, sr), std::abs (1.0 - low), 2e-3) << f;
    }

    // Step response: s[n] = 1 − c^n.
    BuiltinOnePole step;
    for (int n = 1; n <= 200; ++n)
        step.lowPass (1.0f, c);
    EXPECT_NEAR (step.state, 1.0 - std::pow ((double) c, 200), 1e-5);
}

TEST (BuiltinOnePole, LowPassStepIsTheFusedMultiplyAdd)
{
    // The unfused c·s + x·(1 − c) rounds twice and differs in the last place about a quarter of the
    // time over these draws.
    juce::Random random (7);
    int differ = 0;
    for (int i = 0; i < 100000; ++i)
    {
        const float c = random.nextFloat(), s = 4.0f * random.nextFloat() - 2.0f, x = 4.0f * random.nextFloat() - 2.0f;
        BuiltinOnePole p;
        p.state = s;
        if (p.lowPass (x, c) != std::fma (c, s, x * (1.0f - c)))
            ++differ;
    }
    EXPECT_EQ (differ, 0);
}

TEST (BuiltinOnePole, FollowerAttacksOnRiseAndReleasesOtherwise)
{
    float e = 0.0f;
    EXPECT_FLOAT_EQ (followEnvelope (e, 1.0f, 0.5f, 0.9f), 0.5f) << "rising: attack coefficient";
    EXPECT_FLOAT_EQ (followEnvelope (e, 0.5f, 0.5f, 0.9f), 0.5f) << "equal level releases (and stays)";
    EXPECT_FLOAT_EQ (followEnvelope (e, 0.0f, 0.5f, 0.9f), 0.45f) << "falling: release coefficient";

    float s = 2.0f;
    EXPECT_FLOAT_EQ (onePoleStep (s, 0.0f, 0.25f), 0.5f);
    EXPECT_FLOAT_EQ (onePoleStep (s, 1.0f, 0.0f), 1.0f) << "a pole of 0 jumps to the input";
}

TEST (BuiltinOnePole, DetectorLevelAndRecovery)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ (detectorLevel (-0.5f, 0.25f), 0.5f);
    EXPECT_EQ (detectorLevel (3e38f, 0.0f), 3e38f) << "a finite over-range level is a level";
    for (float bad : { nan, inf, -inf })
    {
        EXPECT_EQ (detectorLevel (bad, -0.5f), 0.5f) << "the other channel's level";
        EXPECT_EQ (detectorLevel (0.5f, bad), 0.5f);
        EXPECT_EQ (detectorLevel (bad, bad), 0.0f);
    }

    BuiltinOnePole p;
    p.lowPass (nan, 0.5f);
    EXPECT_TRUE (p.recover());
    EXPECT_EQ (p.state, 0.0f);
    p.lowPass (1.0f, 0.5f);
    EXPECT_FALSE (p.recover());
    EXPECT_EQ (p.state, 0.5f);
}
