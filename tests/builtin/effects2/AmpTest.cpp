// Amp against a double-precision model of its chain, tone stack and sag, in both output modes.

#include "builtin/effects2/BuiltinAmpProcessor.h"
#include "support/CookbookModel.h"
#include "tests/builtin/effects2/Effects2TestSupport.h"

using namespace builtintest;
using namespace effects2test;

namespace
{
const double kModels[7][12] {
    { 3.5, 1.1, 0.08, 110, 850, 4200, 0.08, 0.08, 0.02, 70, 0, 3200 },
    { 7, 1.2, 0.12, 100, 900, 3800, 0.18, 0.14, 0.04, 75, 0.05, 3000 },
    { 12, 1.35, 0.22, 95, 750, 3400, 0.42, 0.28, 0.08, 65, 0, 2800 },
    { 18, 1.45, 0.18, 105, 700, 3200, 0.32, 0.22, 0.06, 80, 0.08, 2900 },
    { 28, 1.55, 0.16, 115, 950, 3600, 0.28, 0.18, 0.05, 90, 0.1, 3500 },
    { 40, 1.7, 0.2, 100, 650, 3000, 0.55, 0.32, 0.07, 85, 0.35, 3100 },
    { 14, 1.25, 0.14, 55, 380, 2200, 0.48, 0.38, 0.05, 35, 0.45, 2400 },
};

/** A fresh band 0 (low shelf), 1 (peaking) or 2 (high shelf); the identity below 0.01 dB. The shelves
    α = sin ω / 1.414 is the cookbook's at q = 0.707. */
void setBand (Section& s, int which, double F, double dB, double Q, double sr)
{
    if (std::abs (dB) < 0.01)
    {
        s = Section {};
        return;
    }
    const Form forms[3] { Form::lowShelf, Form::peak, Form::highShelf };
    s = cookbook (forms[which], F, which == 1 ? Q : 0.707, dB, sr);
}

double asym (double v, double a)
{
    return v >= 0 ? std::tanh ((1 + 0.15 * a) * v) : (1 - 0.12 * a) * std::tanh ((1 + 0.85 * a) * v);
}

struct Chain
{
    double h1 = 0, h2 = 0, h3 = 0, dc = 0;
    Section tone[3];
};

Stereo ampModel (const Reader& P, const Stereo& in, double sr)
{
    const double* R = kModels[(int) P ("amp")];
    const double f = std::pow (P ("gain"), R[1]);
    const double g1 = 1 + 0.55 * f * R[0], g2 = 1 + 0.85 * f * R[0], g3 = 0.4 + 1.7 * P ("volume");
    const double k = (0.35 + 0.65 * P ("volume")) * R[6];
    Chain chains[2];
    for (auto& c : chains)
    {
        setBand (c.tone[0], 0, R[3], (P ("bass") - 0.5) * 18, 0, sr);
        setBand (c.tone[1], 1, R[4], (P ("mid") - 0.5) * 16 * (1 - 0.55 * R[10]) - 4 * R[10], std::max (0.7 + 0.6 * R[10], 0.05), sr);
        setBand (c.tone[2], 2, R[5], (P ("treble") - 0.5) * 16, 0, sr);
    }
    const double cIn = onePole (R[9], sr), cIs = onePole (1.6 * R[9], sr), cPr = onePole (R[11], sr), cDc = onePole (5, sr);
    const double att = std::exp (-1 / (0.008 * sr)), rel = std::exp (-1 / (0.025 * sr));
    const int D = std::clamp ((int) std::round (0.00012 * sr), 2, 15);
    const double presence = 1.5 * P ("presence") - 0.25, mix = P ("mix");

    auto run = [&] (Chain& c, double x, double s) {
        c.h1 = cIn * c.h1 + (1 - cIn) * x;
        const double y1 = asym (g1 * (x - c.h1) + 0.7 * R[8], 0.85 * R[2]);
        c.h2 = cIs * c.h2 + (1 - cIs) * y1;
        const double y2 = asym (g2 * (y1 - 0.65 * c.h2) + R[8], R[2]);
        const double t = c.tone[2].run (c.tone[1].run (c.tone[0].run (y2)));
        const double p = std::tanh (g3 * s * t + 0.35 * k * t * t);
        c.h3 = cPr * c.h3 + (1 - cPr) * p;
        const double r = p + presence * (p - c.h3);
        c.dc = cDc * c.dc + (1 - cDc) * r; // the output's DC block
        return std::tanh (0.95 * (r - c.dc));
    };

    const bool dual = P ("outputMode") >= 0.5;
    double env = 0, ring[16] {};
    int w = 0;
    Stereo out = in;
    for (size_t i = 0; i < in[0].size(); ++i)
    {
        const double xL = in[0][i], xR = in[1][i];
        const double level = (f + 0.5) * std::abs ((xL + xR) / 2);
        const double c = level > env ? att : rel;
        env += (1 - c) * (level - env);
        const double s = 1 - 0.55 * R[7] * env;
        double yL, yR;
        if (dual)
        {
            yL = run (chains[0], xL, s);
            ring[w] = xR;
            const double d = ring[(w - D + 16) % 16];
            w = (w + 1) % 16;
            yR = run (chains[1], 0.98 * d + 0.02 * xR, 0.99 * s);
        }
        else
            yL = yR = run (chains[1], (xL + xR) / 2, s);
        out[0][i] = (1 - mix) * xL + mix * yL;
        out[1][i] = (1 - mix) * xR + mix * yR;
    }
    return out;
}
} // namespace

TEST (BuiltinAmp, KindCreatesItsClass)
{
    EXPECT_NE (dynamic_cast<BuiltinAmpProcessor*> (createBuiltinEffect ("amp").get()), nullptr);
}

TEST (BuiltinAmp, MatchesItsModelInEveryVoicingAndBothModes)
{
    const auto input = asFloat (noise (4096, 0.5));
    for (int model = 0; model < 7; ++model)
        for (int dual = 0; dual < 2; ++dual)
            for (double rate : { 48000.0, 192000.0 }) // a right-channel delay of 6 samples, and of 15
            {
                auto device = make ("amp", rate);
                set (*device, "amp", (float) model);
                set (*device, "outputMode", (float) dual);
                set (*device, "gain", 0.3f + 0.1f * (float) model);
                set (*device, "bass", 0.2f);
                set (*device, "treble", 0.8f);
                set (*device, "presence", 0.9f);
                if (model == 3)
                    set (*device, "mix", 0.5f);
                const auto expected = ampModel (readerOf (*device), input, rate);
                // Float filters near 1 at 192 kHz, and up to 40x of drive after them.
                EXPECT_LT (maxDifference (process (*device, input, 97), expected), rate > 96000 ? 1e-2 : 3e-3)
                    << "model " << model << " dual " << dual << " rate " << rate;
            }
}

TEST (BuiltinAmp, FlatToneStacksAndZeroGain)
{
    // Clean and Blues at 0.5 have identity sections; Heavy's scoop cuts 1.4 dB at 650 Hz even
    // flat; gain 0 gives unity stage gains that still saturate a loud input.
    const auto input = asFloat (noise (4096, 0.9));
    for (const Params& p : { Params {}, Params { { "amp", 0 } }, Params { { "amp", 5 } }, Params { { "gain", 0 }, { "amp", 6 } } })
    {
        auto device = makeWith ("amp", p);
        const auto expected = ampModel (readerOf (*device), input, 48000);
        EXPECT_LT (maxDifference (process (*device, input), expected), 3e-3);
    }
}

TEST (BuiltinAmp, WetPathStaysWithinFullScale)
{
    juce::Random random (5);
    const auto loud = asFloat (noise (2048, 16.0));
    for (int trial = 0; trial < 20; ++trial)
    {
        auto device = make ("amp");
        for (auto* p : device->getParameters())
            p->setValueNotifyingHost (random.nextFloat());
        set (*device, "mix", 1);
        const auto out = process (*device, loud);
        for (const auto& ch : out)
            for (double v : ch)
                ASSERT_LE (std::abs (v), 1.0) << trial;
    }
}

TEST (BuiltinAmp, WetPathStaysWithinFullScaleWithTheToneMovedEverySample)
{
    // Automation at a block size of 1: every parameter takes a new value for every sample, each
    // tone band now and then its flat middle. The tone stack's sections once grew without bound
    // between flat and boosted, and the power stage turned their infinities into NaN.
    juce::Random random (3);
    auto device = make ("amp");
    juce::AudioBuffer<float> frame (2, 1);
    juce::MidiBuffer midi;
    orvantix::platform::ScopedFlushToZero flushToZero;
    for (int i = 0; i < 48000; ++i)
    {
        for (auto* p : device->getParameters())
            p->setValueNotifyingHost (random.nextFloat());
        set (*device, "mix", 1);
        for (const char* band : { "bass", "mid", "treble" })
            set (*device, band, random.nextFloat() < 0.05f ? 0.5f : random.nextFloat());
        for (int ch = 0; ch < 2; ++ch)
            frame.setSample (ch, 0, 0.8f * (2.0f * random.nextFloat() - 1.0f));
        device->processBlock (frame, midi);
        for (int ch = 0; ch < 2; ++ch)
            ASSERT_LE (std::abs (frame.getSample (ch, 0)), 1.0f) << "sample " << i;
    }
}

TEST (BuiltinAmp, DualsLeftChainFollowsTheToneStackThroughFlatAtEveryBlock)
{
    // With one signal on both inputs, "Dual"'s left chain is "Mono"'s chain: same input, same sag.
    // Tone settings moved every sample, each band now and then flat, must give both the same
    // samples. The left chain once took the identity's coefficients over its last filter's
    // memories (the right chain's were cleared), and 9 of 10 such runs gave NaN.
    orvantix::platform::ScopedFlushToZero flushToZero;
    for (const int seed : { 1, 2, 3 })
    {
        juce::Random random (seed);
        auto mono = makeWith ("amp", { { "outputMode", 0 }, { "mix", 1 } });
        auto dual = makeWith ("amp", { { "outputMode", 1 }, { "mix", 1 } });
        juce::AudioBuffer<float> a (2, 1), b (2, 1);
        juce::MidiBuffer midi;
        for (int i = 0; i < 24000; ++i)
        {
            for (const char* band : { "bass", "mid", "treble" })
            {
                const float v = random.nextFloat() < 0.2f ? 0.5f : random.nextFloat();
                set (*mono, band, v);
                set (*dual, band, v);
            }
            const float x = 0.9f * (2.0f * random.nextFloat() - 1.0f);
            for (auto* buffer : { &a, &b })
                for (int ch = 0; ch < 2; ++ch)
                    buffer->setSample (ch, 0, x);
            mono->processBlock (a, midi);
            dual->processBlock (b, midi);
            ASSERT_TRUE (std::isfinite (b.getSample (0, 0))) << "seed " << seed << ", sample " << i;
            ASSERT_EQ (b.getSample (0, 0), a.getSample (0, 0)) << "seed " << seed << ", sample " << i;
        }
    }
}

TEST (BuiltinAmp, SilenceStaysSilentInEveryVoicing)
{
    // The stage bias shapes the curve; it must not leave a standing offset at the output.
    for (int model = 0; model < 7; ++model)
        for (float gain : { 0.0f, 0.4f, 1.0f })
        {
            auto device = makeWith ("amp", { { "amp", (float) model }, { "gain", gain } });
            auto burst = noise (4800, 0.5);
            burst[0].resize (48000, 0.0);
            burst[1].resize (48000, 0.0);
            const auto out = process (*device, burst);
            EXPECT_LT (std::abs (out[0].back()), 1e-3) << "model " << model << " gain " << gain;
            EXPECT_LT (std::abs (out[1].back()), 1e-3) << "model " << model << " gain " << gain;
        }
}
