// Parameter declarations (the integer kind) and the LFO waveforms against their formulas.

#include "builtin/common/BuiltinLfo.h"
#include "builtin/common/BuiltinParams.h"
#include "support/BuiltinTestSupport.h"

#include <gtest/gtest.h>

TEST (BuiltinParams, IntegerParameterHasItsRangeDefaultAndVersion)
{
    builtintest::IdleDevice holder;
    auto* p = BuiltinParams::addInt (holder, "hwChannels", "HW Channels", 1, 16, 2);
    ASSERT_EQ (holder.getParameters().size(), 1);
    EXPECT_EQ (p->getParameterID(), "hwChannels");
    EXPECT_EQ (p->getVersionHint(), 1);
    EXPECT_EQ (BuiltinParams::get (p), 2);
    p->setValueNotifyingHost (p->convertTo0to1 (9.4f));
    EXPECT_EQ (BuiltinParams::get (p), 9);
    p->setValueNotifyingHost (1.0f);
    EXPECT_EQ (BuiltinParams::get (p), 16);
}

TEST (BuiltinParams, ADefaultOutsideTheRangeIsHeldToIt)
{
    // What plays is what the state stores: a default beyond the range would otherwise play
    // unheld until the first save and restore, and then play held.
    builtintest::IdleDevice holder;
    auto* p = BuiltinParams::addFloat (holder, "p5", "Pitch 5", -24.0f, 24.0f, 0.1f, 1.0f, 28.0f);
    EXPECT_EQ (BuiltinParams::get (p), 24.0f);
    EXPECT_EQ (static_cast<juce::AudioProcessorParameter*> (p)->getValue(), 1.0f);
    EXPECT_EQ (static_cast<juce::AudioProcessorParameter*> (p)->getDefaultValue(), 1.0f);
}

TEST (BuiltinLfo, WaveformsAtTheirCorners)
{
    using namespace BuiltinLfo;
    struct Case { float phase, sine, triangle, sawUp, square, staircase; };
    for (const auto& c : { Case { 0.0f, 0.0f, -1.0f, -1.0f, 1.0f, -1.0f }, Case { 0.25f, 1.0f, 0.0f, -0.5f, 1.0f, -0.5f },
                           Case { 0.5f, 0.0f, 1.0f, 0.0f, -1.0f, 0.0f }, Case { 0.75f, -1.0f, 0.0f, 0.5f, -1.0f, 0.5f },
                           Case { 0.99f, (float) std::sin (2.0 * M_PI * 0.99), -0.96f, 0.98f, -1.0f, 0.75f } })
    {
        EXPECT_NEAR (sine (c.phase), c.sine, 1e-6f) << c.phase;
        EXPECT_NEAR (triangle (c.phase), c.triangle, 1e-6f) << c.phase;
        EXPECT_NEAR (sawUp (c.phase), c.sawUp, 1e-6f) << c.phase;
        EXPECT_NEAR (sawDown (c.phase), -c.sawUp, 1e-6f) << c.phase;
        EXPECT_EQ (square (c.phase), c.square) << c.phase;
        EXPECT_NEAR (staircase (c.phase), c.staircase, 1e-6f) << c.phase;
    }
    EXPECT_FLOAT_EQ (fraction (2.25f), 0.25f);
    EXPECT_FLOAT_EQ (fraction (-0.25f), 0.75f);
}
