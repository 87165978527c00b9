// Density, Tape and Saturator against their per-sample curves and filters.

#include "support/BuiltinTestSupport.h"

#include <functional>

using namespace builtintest;

TEST (BuiltinDrive, CurvesMatchTheirFormulas)
{
    using Curve = std::function<double (double)>;
    const double pi = M_PI;
    struct Case { const char* kind; Params p; Curve f; };
    // Each formula includes the input gain its drive gives. For density that is 1 + 3 * drive, so
    // 2.05 at 0.35, and dividing by tanh of it maps an input of 1 to 1. The saturator's gains of
    // 1, 3.4 and 25 at drives 0, 0.1 and 1 fit 1 + 24 * drive. The factors 15.8489 and 3.98107 are
    // 24 and 12 dB of output gain, applied before the post clip.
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
        auto device = makeWith (c.kind, c.p);
        juce::AudioBuffer<float> b (2, 64);
        for (int i = 0; i < 64; ++i)
        {
            // A ramp from -1.6 to 1.55 that passes through exact zero and goes beyond full scale,
            // so the clipping parts of the curves are reached. The second channel is its mirror
            // image, which shows whether each channel is shaped from its own input.
            b.setSample (0, i, (float) (i - 32) / 20.0f);
            b.setSample (1, i, -(float) (i - 32) / 20.0f);
        }
        run (*device, b);
        for (int i = 0; i < 64; ++i)
        {
            // Repeats the single-precision division used to fill the buffer, so the formula gets
            // the very value the device got.
            const double x = (float) (i - 32) / 20.0f;
            EXPECT_NEAR (b.getSample (0, i), c.f (x), 1e-4) << c.kind << " x=" << x;
            EXPECT_NEAR (b.getSample (1, i), c.f (-x), 1e-4) << c.kind;
        }
    }
}

TEST (BuiltinDrive, TapeLowPassAndChannelCoverage)
{
    // Drive 0, fully wet: a plain one-pole low-pass at 18000 - 13500 * warmth Hz.
    auto device = makeWith ("tape", { { "drive", 0 }, { "dryWet", 1 }, { "warmth", 0.6f } });
    juce::AudioBuffer<float> b (3, 256);
    juce::Random random (1);
    for (int ch = 0; ch < 3; ++ch)
        for (int i = 0; i < 256; ++i)
            b.setSample (ch, i, random.nextFloat() - 0.5f);
    auto in = b;
    run (*device, b);
    // With warmth 0.6 the cutoff is 18000 - 8100 = 9900 Hz, and the factor is about 0.274 at 48
    // kHz.
    const double a = std::exp (-2 * M_PI * (18000 - 13500 * 0.6) / 48000.0);
    double s = 0;
    for (int i = 0; i < 256; ++i)
    {
        s = a * s + (1 - a) * in.getSample (1, i);
        EXPECT_NEAR (b.getSample (1, i), s, 1e-5);
        // Compared for exact equality, since an untouched channel must not even be rounded.
        EXPECT_EQ (b.getSample (2, i), in.getSample (2, i)) << "tape leaves a third channel alone";
    }

    // Dry/wet 0 is only the output gain; density covers every channel.
    auto dry = makeWith ("tape", { { "dryWet", 0 }, { "output", -6 } });
    // Starts again from the untouched noise. The factor 0.501187 is -6 dB, and as the low-pass
    // would alter single samples, matching one sample shows that none of the wet path is left.
    auto b2 = in;
    run (*dry, b2);
    EXPECT_NEAR (b2.getSample (0, 9), in.getSample (0, 9) * 0.501187f, 1e-6f);
    auto density = makeWith ("density", { { "drive", 0 }, { "output", -6 } });
    auto b3 = in;
    run (*density, b3);
    // Reads the third channel, the one tape leaves alone. Drive 0 makes density linear, so only
    // its output gain remains.
    EXPECT_NEAR (b3.getSample (2, 9), in.getSample (2, 9) * 0.501187f, 1e-6f);
}
