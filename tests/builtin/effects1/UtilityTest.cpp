// Utility against its per-sample formulas: gain, pan, width, mono, polarity and bass mono.

#include "support/BuiltinTestSupport.h"

using namespace builtintest;

namespace
{
// Builds a single stereo frame, enough because each expected output depends only on the current
// sample. A gain still ramping towards its setting would miss the expected value.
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
    // Centre pan gain, about 0.7071; at either extreme the kept side has gain 1 and the other 0.
    const float c = std::cos (juce::MathConstants<float>::pi / 4);
    struct Case { const char* what; Params p; float l, r; float outL, outR; };
    // Width scales the side before pan. For 0.8 and -0.4, mid is 0.2 and side 0.6, so width 2
    // gives 1.4 and -1.0, each then times c.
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
        // A fresh device per case keeps settings and state from leaking into the next.
        auto device = makeWith ("utility", c2.p);
        auto b = pair (c2.l, c2.r);
        run (*device, b);
        EXPECT_NEAR (b.getSample (0, 0), c2.outL, 1e-5f) << c2.what;
        EXPECT_NEAR (b.getSample (1, 0), c2.outR, 1e-5f) << c2.what;
    }

    // One channel, mono on: the missing right input is the (inverted) left.
    struct MonoCase { Params p; float out; };
    // Inverting R alone averages 0.6 with -0.6 to zero. With both inverted, the right copy is
    // flipped twice, so the two still cancel.
    const MonoCase monoCases[] = {
        { { { "mono", 1 }, { "invertR", 1 } }, 0.0f },
        { { { "mono", 1 }, { "invertR", 1 }, { "invertL", 1 } }, 0.0f },
        { { { "mono", 1 }, { "invertL", 1 } }, -0.6f * c },
    };
    for (const auto& m : monoCases)
    {
        auto device = makeWith ("utility", m.p);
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
        auto device = makeWith ("utility", { { "bassMono", 1 } });
        auto b = sine (frequency, 0.5f, 48000);
        b.applyGain (1, 0, 48000, -1.0f); // all side
        run (*device, b);
        // Measures the second half, past the filter's settling. Dividing by the sine's RMS times
        // the centre pan gain, 0.25, makes 1 mean an untouched side.
        const float sideLevel = rms (b, 0, 24000, 48000) / (0.5f / std::sqrt (2.0f) * std::cos (juce::MathConstants<float>::pi / 4));
        // The bounds leave room for a gradual filter slope: at least 10 dB of cut at 30 Hz, under
        // 0.2 dB of loss at 3 kHz.
        if (keeps)
            EXPECT_GT (sideLevel, 0.98f) << frequency;
        else
            EXPECT_LT (sideLevel, 0.3f) << frequency;
    }
}
