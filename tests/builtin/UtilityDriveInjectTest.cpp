// Utility, Density, Tape, Saturator and FP Inject against their per-sample formulas.

#include "support/BuiltinTestSupport.h"

#include <cstring>
#include <functional>
#include <map>

using namespace builtintest;

namespace
{
using Params = std::map<juce::String, float>;

// Parameters missing from p keep the device's defaults, so an empty map tests the defaults
// themselves. The map is walked in key order, not in the order written at the call, so a case
// cannot rely on one parameter being set before another.
std::unique_ptr<juce::AudioProcessor> with (const char* kind, const Params& p)
{
    auto device = make (kind);
    for (const auto& [id, value] : p)
        set (*device, id, value);
    return device;
}

// A single frame is enough for the formulas below, and it also requires the set values to hold in
// full from the first sample, with no ramp towards them.
juce::AudioBuffer<float> pair (float l, float r)
{
    juce::AudioBuffer<float> b (2, 1);
    b.setSample (0, 0, l);
    b.setSample (1, 0, r);
    return b;
}
} // namespace

TEST (BuiltinUtility, PanWidthMonoAndPolarity)
{
    // Centre gain of an equal-power pan, about 0.7071 on each side. At either end one gain is 0
    // and the other 1, which is why the hard-panned cases carry no factor c.
    const float c = std::cos (juce::MathConstants<float>::pi / 4);
    struct Case { const char* what; Params p; float l, r; float outL, outR; };
    // The width cases follow from mid and side: 0.8 and -0.4 give mid 0.2 and side 0.6. Width
    // scales the side, so width 2 gives 0.2 + 1.2 = 1.4 on the left and 0.2 - 1.2 = -1.0 on the
    // right, each then times c. Mono leaves just the mid, whatever the width.
    const Case cases[] = {
        { "centre is -3 dB", {}, 0.8f, -0.4f, 0.8f * c, -0.4f * c },
        { "pan right", { { "pan", 1 } }, 0.8f, -0.4f, 0.0f, -0.4f },
        { "pan left", { { "pan", -1 } }, 0.8f, -0.4f, 0.8f, 0.0f },
        { "width 0", { { "width", 0 } }, 0.8f, -0.4f, 0.2f * c, 0.2f * c },
        { "width 2", { { "width", 2 } }, 0.8f, -0.4f, (0.2f + 1.2f) * c, (0.2f - 1.2f) * c },
        { "mono ignores width", { { "mono", 1 }, { "width", 2 } }, 0.8f, -0.4f, 0.2f * c, 0.2f * c },
        { "invert L", { { "invertL", 1 } }, 0.8f, -0.4f, -0.8f * c, -0.4f * c },
        { "gain +6", { { "gain", 6 } }, 0.5f, 0.5f, 0.5f * c * 1.99526f, 0.5f * c * 1.99526f },
    };
    for (const auto& c2 : cases)
    {
        auto device = with ("utility", c2.p);
        auto b = pair (c2.l, c2.r);
        run (*device, b);
        EXPECT_NEAR (b.getSample (0, 0), c2.outL, 1e-5f) << c2.what;
        EXPECT_NEAR (b.getSample (1, 0), c2.outR, 1e-5f) << c2.what;
    }

    // One channel, mono on: the missing right input is the (inverted) left.
    struct MonoCase { Params p; float out; };
    const MonoCase monoCases[] = {
        { { { "mono", 1 }, { "invertR", 1 } }, 0.0f },
        { { { "mono", 1 }, { "invertR", 1 }, { "invertL", 1 } }, 0.0f },
        { { { "mono", 1 }, { "invertL", 1 } }, -0.6f * c },
    };
    for (const auto& m : monoCases)
    {
        auto device = with ("utility", m.p);
        juce::AudioBuffer<float> b (1, 1);
        b.setSample (0, 0, 0.6f);
        run (*device, b);
        EXPECT_NEAR (b.getSample (0, 0), m.out, 1e-6f);
    }
}

TEST (BuiltinUtility, BassMonoRemovesLowSideOnly)
{
    for (const auto& [frequency, keeps] : { std::pair { 30.0f, false }, std::pair { 3000.0f, true } })
    {
        auto device = with ("utility", { { "bassMono", 1 } });
        auto b = sine (frequency, 0.5f, 48000);
        b.applyGain (1, 0, 48000, -1.0f); // all side
        run (*device, b);
        // Reads the second half, so the filter's settling is left out. The divisor is the
        // untouched level, 0.5 / sqrt(2) * 0.7071 = 0.25, so a ratio of 1 means the side came
        // through with nothing but the centre pan gain.
        const float sideLevel = rms (b, 0, 24000, 48000) / (0.5f / std::sqrt (2.0f) * std::cos (juce::MathConstants<float>::pi / 4));
        if (keeps)
            EXPECT_GT (sideLevel, 0.98f) << frequency;
        else
            EXPECT_LT (sideLevel, 0.3f) << frequency;
    }
}

TEST (BuiltinDrive, CurvesMatchTheirFormulas)
{
    using Curve = std::function<double (double)>;
    const double pi = M_PI;
    struct Case { const char* kind; Params p; Curve f; };
    // The saturator's input gain is 1 + 24 * drive: 1 at drive 0, 3.4 at 0.1, 25 at 1, and 7 at
    // the default. Density uses k = 1 + 3 * drive, but its drive 0 is expected to be linear, not
    // tanh (x) / tanh (1). Output gain comes before postClip: at x = 0.05 the hard-clip case goes
    // 1.25, clipped to 1, times 15.8489, clipped to 1 again.
    const Case cases[] = {
        { "density", { { "drive", 0 }, { "output", 6 } }, [] (double x) { return std::pow (10.0, 0.3) * x; } },
        { "density", { { "drive", 1 }, { "dryWet", 1 } }, [] (double x) { return std::tanh (4 * x) / std::tanh (4.0); } },
        { "density", {}, [] (double x) { const double k = 1 + 3 * 0.35; return x * 0.45 + 0.55 * std::tanh (k * x) / std::tanh (k); } },
        { "saturator", { { "type", 0 } }, [] (double x) { const double v = 7 * x; return v / (std::abs (v) + 1); } },
        { "saturator", {}, [pi] (double x) { return std::sin (std::tanh (7 * x) * pi / 2); } },
        { "saturator", { { "type", 2 }, { "drive", 0 } }, [] (double x) { return std::tanh (0.85 * x); } },
        { "saturator", { { "type", 3 }, { "drive", 1 } }, [] (double x) { return juce::jlimit (-1.0, 1.0, 25 * x); } },
        { "saturator", { { "type", 4 }, { "drive", 0 } }, [] (double x) { return std::abs (x) < 0.35 ? x : std::copysign (0.35 + 0.65 * std::tanh (2 * (std::abs (x) - 0.35)), x); } },
        { "saturator", { { "type", 5 }, { "drive", 0.1f } }, [pi] (double x) { return std::sin (pi * std::sin (3.4 * x * pi / 2)); } },
        { "saturator", { { "type", 6 }, { "drive", 1 } }, [] (double x) { return juce::jlimit (-0.98, 0.98, 25 * x); } },
        { "saturator", { { "type", 7 }, { "drive", 0 }, { "mix", 0.5f } }, [] (double x) { return 0.5 * x + 0.5 * (std::tanh (x) + 0.15 * std::tanh (x * x * x)); } },
        { "saturator", { { "type", 3 }, { "drive", 1 }, { "output", 24 }, { "postClip", 2 } }, [] (double x) { return juce::jlimit (-1.0, 1.0, 15.8489 * juce::jlimit (-1.0, 1.0, 25 * x)); } },
        { "saturator", { { "type", 2 }, { "drive", 0 }, { "output", 12 }, { "postClip", 1 } }, [] (double x) { return std::tanh (3.98107 * std::tanh (0.85 * x)); } },
        { "saturator", { { "colorOn", 1 }, { "color", 0 }, { "type", 2 }, { "drive", 0 } }, [] (double x) { return std::tanh (0.85 * x); } },
    };
    for (const auto& c : cases)
    {
        auto device = with (c.kind, c.p);
        juce::AudioBuffer<float> b (2, 64);
        // The ramp runs from -1.6 to 1.55 in steps of 0.05, past full scale so the limits are
        // reached. The right channel carries the mirrored ramp, so a mix-up between channels or a
        // sign error shows.
        for (int i = 0; i < 64; ++i)
        {
            b.setSample (0, i, (float) (i - 32) / 20.0f);
            b.setSample (1, i, -(float) (i - 32) / 20.0f);
        }
        run (*device, b);
        for (int i = 0; i < 64; ++i)
        {
            // Computed in float first and then widened, so the formula gets exactly the value
            // stored in the buffer.
            const double x = (float) (i - 32) / 20.0f;
            EXPECT_NEAR (b.getSample (0, i), c.f (x), 1e-4) << c.kind << " x=" << x;
            EXPECT_NEAR (b.getSample (1, i), c.f (-x), 1e-4) << c.kind;
        }
    }
}

TEST (BuiltinDrive, TapeLowPassAndChannelCoverage)
{
    // Drive 0, fully wet: a plain one-pole low-pass at 18000 - 13500 * warmth Hz.
    auto device = with ("tape", { { "drive", 0 }, { "dryWet", 1 }, { "warmth", 0.6f } });
    juce::AudioBuffer<float> b (3, 256);
    juce::Random random (1);
    for (int ch = 0; ch < 3; ++ch)
        for (int i = 0; i < 256; ++i)
            b.setSample (ch, i, random.nextFloat() - 0.5f);
    // run overwrites b, so the input is kept for the reference filter and for the third channel's
    // exact comparison.
    auto in = b;
    run (*device, b);
    // Warmth 0.6 puts the cutoff at 9900 Hz, so a is about 0.274. The reference starts from s = 0
    // and so matches a device whose filter memory is still clear.
    const double a = std::exp (-2 * M_PI * (18000 - 13500 * 0.6) / 48000.0);
    double s = 0;
    for (int i = 0; i < 256; ++i)
    {
        s = a * s + (1 - a) * in.getSample (1, i);
        EXPECT_NEAR (b.getSample (1, i), s, 1e-5);
        EXPECT_EQ (b.getSample (2, i), in.getSample (2, i)) << "tape leaves a third channel alone";
    }

    // Dry/wet 0 is only the output gain; density covers every channel.
    auto dry = with ("tape", { { "dryWet", 0 }, { "output", -6 } });
    auto b2 = in;
    run (*dry, b2);
    EXPECT_NEAR (b2.getSample (0, 9), in.getSample (0, 9) * 0.501187f, 1e-6f);
    // Drive 0 keeps density linear, so the third channel must show exactly the -6 dB gain,
    // 0.501187, where tape left it untouched.
    auto density = with ("density", { { "drive", 0 }, { "output", -6 } });
    auto b3 = in;
    run (*density, b3);
    EXPECT_NEAR (b3.getSample (2, 9), in.getSample (2, 9) * 0.501187f, 1e-6f);
}

TEST (BuiltinFpInject, WritesExactBitPatterns)
{
    // Values are compared as bits because a NaN is unequal even to itself, and a float comparison
    // could not tell one NaN pattern from another.
    auto bitsOf = [] (float f) { uint32_t u; std::memcpy (&u, &f, 4); return u; };
    struct Case { int mode; bool fillAll; uint32_t bits; };
    const Case cases[] = {
        { 0, true, 0x7FC00000u }, { 1, true, 0x7F800001u }, { 2, false, 0x7F800000u }, { 3, true, 0xFF800000u },
        { 4, true, 0x7F7FFFFFu }, { 5, false, 0xFF7FFFFFu }, { 6, true, 0x00000001u },
    };
    for (const auto& c : cases)
    {
        auto device = with ("fp-inject", { { "mode", (float) c.mode }, { "fillAll", c.fillAll ? 1.0f : 0.0f } });
        juce::AudioBuffer<float> b (3, 16);
        b.clear();
        // Sample 5 is the witness for fillAll: with it off, just the first sample of each channel
        // is replaced and 0.25 must survive here.
        for (int ch = 0; ch < 3; ++ch)
            b.setSample (ch, 5, 0.25f);
        run (*device, b);
        for (int ch = 0; ch < 3; ++ch)
        {
            EXPECT_EQ (bitsOf (b.getSample (ch, 0)), c.bits) << c.mode;
            EXPECT_EQ (bitsOf (b.getSample (ch, 5)), c.fillAll ? c.bits : bitsOf (0.25f)) << c.mode;
        }
    }

    auto device = with ("fpinject", { { "mode", 7 } });
    // Mode 7 steps through the patterns of modes 0 to 6, one per non-empty block; the eighth entry
    // checks the wrap to the first. fillAll is left at its default, and sample 3 must still hold
    // the pattern.
    const uint32_t sequence[] = { 0x7FC00000u, 0x7F800001u, 0x7F800000u, 0xFF800000u, 0x7F7FFFFFu, 0xFF7FFFFFu, 0x00000001u, 0x7FC00000u };
    juce::MidiBuffer midi;
    for (int round = 0; round < 2; ++round)
    {
        for (auto expected : sequence)
        {
            juce::AudioBuffer<float> empty (2, 0);
            device->processBlock (empty, midi); // an empty block does not advance the cycle
            juce::AudioBuffer<float> b (2, 4);
            device->processBlock (b, midi);
            EXPECT_EQ (bitsOf (b.getSample (1, 3)), expected);
        }
        // After eight blocks the cycle would go on with 0x7F800001, yet the second round expects
        // 0x7FC00000 first, so preparing must restart it.
        device->prepareToPlay (48000.0, 512);
    }
}
