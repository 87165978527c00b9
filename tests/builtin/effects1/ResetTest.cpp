// reset() of the devices a render copies into fresh instances: after a signal and a reset, a device
// gives exactly what a fresh instance prepared with the same parameters gives (a render's second
// pass must equal its first).

#include "support/BuiltinTestSupport.h"

#include <cstring>

using namespace builtintest;

namespace
{
/** A burst of noise with a low tone under it, then silence for the tails. */
juce::AudioBuffer<float> noiseOverTone (int frames)
{
    juce::AudioBuffer<float> b (2, frames);
    juce::Random random (11);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
            b.setSample (ch, i, i < frames / 2 ? 0.6f * (random.nextFloat() - 0.5f) + 0.4f * std::sin (0.013f * (float) i + (float) ch) : 0.0f);
    return b;
}
} // namespace

TEST (BuiltinReset, ReturnsToAFreshlyPreparedInstance)
{
    // Settings away from the defaults, set after the first prepare so that the smoothed ones
    // glide through the first signal; the fresh twin has them before its prepare.
    struct Case { const char* kind; Params changes; };
    const Case cases[] = {
        { "reverb", { { "size", 0.4f }, { "decay", 0.7f }, { "predelay", 12 }, { "chorusAmt", 0.5f }, { "chorusRate", 1.5f }, { "spinAmt", 8 } } },
        { "eq-eight", { { "b1Gain", 4 }, { "b2On", 1 }, { "b2Gain", -6 }, { "b4Gain", 6 }, { "b8Gain", -3 } } },
        { "compressor", { { "threshold", -30 }, { "ratio", 6 }, { "attack", 1 }, { "release", 200 }, { "autoMakeup", 1 }, { "mix", 0.8f } } },
        { "delay", { { "sync", 0 }, { "time", 0.03f }, { "feedback", 0.6f }, { "lfoDelay", 0.3f }, { "lfoFilter", 0.4f }, { "lfoRate", 3 }, { "pingPong", 1 } } },
        { "limiter", { { "ceiling", -6 }, { "makeup", 9 }, { "release", 300 }, { "softClip", 1 } } },
    };
    const int frames = 24000, block = 256;
    for (const auto& c : cases)
    {
        auto used = make (c.kind, 48000.0, block);
        for (const auto& [id, value] : c.changes)
            set (*used, id, value);
        auto first = noiseOverTone (frames);
        run (*used, first, block);
        used->reset();
        auto again = noiseOverTone (frames);
        run (*used, again, block);

        auto fresh = createBuiltinEffect (c.kind);
        for (const auto& [id, value] : c.changes)
            set (*fresh, id, value);
        fresh->setPlayConfigDetails (2, 2, 48000.0, block);
        fresh->prepareToPlay (48000.0, block);
        auto expected = noiseOverTone (frames);
        run (*fresh, expected, block);

        EXPECT_GT (rms (expected, 0, 0, frames), 0.001f) << c.kind;
        for (int ch = 0; ch < 2; ++ch)
        {
            int firstDifference = -1;
            for (int i = 0; i < frames && firstDifference < 0; ++i)
                if (std::memcmp (again.getReadPointer (ch) + i, expected.getReadPointer (ch) + i, sizeof (float)) != 0)
                    firstDifference = i;
            EXPECT_EQ (firstDifference, -1) << c.kind << " channel " << ch << ": after reset " << again.getSample (ch, std::max (firstDifference, 0))
                                            << ", fresh " << expected.getSample (ch, std::max (firstDifference, 0));
        }
    }
}
