// Roar against a double-precision model of its formulas over a table of routings, curves,
// modulators, widening and compression (the random modulator's draws from a reference generator),
// with the worked cases of its curves.

#include "builtin/effects3/BuiltinRoarProcessor.h"
#include "support/LcgModel.h"
#include "tests/builtin/effects2/Effects2TestSupport.h"

using namespace builtintest;
using namespace effects2test;

namespace
{
// Feeds a changing stereo phrase to the Roar device and checks it against a model that follows the
// same signal path frame by frame. Both begin from zero state and draw random numbers in the same
// order, so a device and a model serve for one run only. The waveshaping curves are also checked
// alone at hand-worked points. The remaining tests look for properties that need no model:
// silence, settled DC, settings that must have no effect, one-channel input and the timing of the
// random modulator.
constexpr double sr = 48000.0;

// c is the driven input and biased the same value before the drive gain. Most curves use c alone;
// types 5 and 6 need biased as well.
double modelCurve (int type, double biased, double c, double morph)
{
    switch (type)
    {
        case 1: return std::clamp (c, -1.0, 1.0);
        // The second term takes the output beyond 1: for large c it approaches 1.15.
        case 2: return std::tanh (c) + 0.15 * std::tanh (3 * c);
        case 3:
            // Each reflection shortens c by 2 while it is outside, so eight of them bring in
            // magnitudes up to 17. Anything larger ends at the clamp.
            for (int n = 0; n < 8 && std::abs (c) > 1; ++n)
                c = c > 1 ? 2 - c : -2 - c;
            return std::clamp (c, -1.0, 1.0);
        case 4:
        {
            // Morph sets the number of steps per unit, from 4 at 0 to 32 at 1.
            const double L = 4 + 28 * morph;
            return std::round (std::tanh (c) * L) / L;
        }
        // The sign comes from biased and the size from c. In the device path c is biased times a
        // positive gain, so the two signs agree.
        case 5: return biased < 0 ? -std::tanh (std::abs (c)) : std::tanh (std::abs (c));
        // The ripple depends on biased, so its spacing does not change with drive. Its height is
        // 0.015 at morph 1, and it is 0 at input 0, which keeps silence silent.
        case 6: return std::tanh (c) + 0.03 * morph * 0.5 * std::sin (37 * biased);
        default: return std::sin (std::tanh (c) * M_PI / 2);
    }
}

/** The whole device in double precision; the modulator phases are kept in float as the device
    keeps them, so that the random modulator draws on the same samples. */
struct RoarModel
{
    // Held by reference, so the reader has to outlive the model.
    const Reader& P;
    // Both modulators draw from this one generator, so the order in which they are advanced
    // decides which of them gets which number.
    LcgModel rng;
    // lp is the low-pass behind the tone control, sl the one between the two serial stages, and fb
    // the previous output kept for the feedback.
    struct Channel { double lp = 0, sl = 0, fb = 0; } ch[2];
    // env follows the input and feeds the envelope modulation; level follows the widened output
    // and feeds the compressor.
    double env = 0, level = 0;
    float phase[2] {};
    double held[2] {};

    // Positive t adds the part above the low-pass, negative t fades towards the low-pass itself.
    // With x = 1 and low = 0.4, t = 0.5 gives 1.3 and t = -0.5 gives 0.7; t = -1 leaves only low.
    double tiltOf (double x, double low, double t) { return t > 0 ? x + t * (x - low) : (t < 0 ? (1 + t) * x - t * low : x); }

    // The phase advances before it is read, so the first frame is already one step into the cycle.
    double modulator (int k, float step, int shape)
    {
        phase[k] += step;
        if (shape == 3)
        {
            // Passing 1 is what triggers a new draw, so the value holds for a whole cycle. Until
            // the first wrap it is 0.
            if (phase[k] >= 1.0f)
            {
                phase[k] -= std::floor (phase[k]);
                held[k] = 2 * rng.uniform() - 1;
            }
            return held[k];
        }
        phase[k] -= std::floor (phase[k]);
        const double f = phase[k];
        return shape == 1 ? (f < 0.5 ? 4 * f - 1 : 3 - 4 * f) : (shape == 2 ? (f < 0.5 ? 1 : -1) : std::sin (2 * M_PI * f));
    }

    Stereo run (const Stereo& in)
    {
        const int route = (int) P ("routing"), type = (int) P ("stage"), shape = (int) P ("modShape");
        const double m = P ("morph"), bias = P ("bias"), fc = P ("toneFreq");
        // The second low-pass sits 1.7 times higher, capped at 12000: a toneFreq of 2500 gives
        // 4250.
        const double a1 = onePole (fc, sr), a2 = onePole (std::min (1.7 * fc, 12000.0), sr);
        const double f = P ("fbInvert") >= 0.5 ? -P ("feedback") : P ("feedback");
        const double Go = dbGain (P ("output")), st = P ("stereo"), W = 1 + 1.5 * st, V = 0.08 * st;
        const double compress = P ("compress"), p = 0.7 * compress;
        // The division is done in float, because a step rounded differently would make the phases
        // drift and move the random draws to other samples.
        const float step1 = (float) P ("modRate") / (float) sr, step2 = (float) P ("mod2Rate") / (float) sr;
        Stereo out = in;
        for (size_t i = 0; i < in[0].size(); ++i)
        {
            const double xL = in[0][i], xR = in[1][i];
            env = 0.98 * env + 0.02 * std::max (std::abs (xL), std::abs (xR));
            const double e = std::clamp (2 * env, 0.0, 1.0);
            // Both modulators advance on every frame, even with their amounts at 0, since the
            // widening reads phase[0] and the generator must stay in step.
            const double l1 = modulator (0, step1, shape), l2 = modulator (1, step2, shape);
            // Taken afresh for each frame, because modulation changes these copies and must not
            // pile up from frame to frame.
            double D = P ("drive"), A = P ("amount"), t = P ("tone"), M = P ("mix");
            // Drive, amount and mix span 0 to 1 and take half the modulation; tone spans -1 to 1
            // and takes all of it.
            auto apply = [&] (int dest, double v) {
                if (dest == 0) D = std::clamp (D + 0.5 * v, 0.0, 1.0);
                if (dest == 1) t = std::clamp (t + v, -1.0, 1.0);
                if (dest == 2) A = std::clamp (A + 0.5 * v, 0.0, 1.0);
                if (dest == 3) M = std::clamp (M + 0.5 * v, 0.0, 1.0);
            };
            // The order matters when two sources share a target, as each step clamps: drive 0.9
            // with +0.4 then -0.4 goes to 1 and ends at 0.6, while the reverse order ends at 0.9.
            if (P ("modAmount") > 1e-6) apply ((int) P ("modDest"), l1 * P ("modAmount"));
            if (P ("mod2Amount") > 1e-6) apply ((int) P ("mod2Dest"), l2 * P ("mod2Amount"));
            if (P ("envMod") > 1e-6) apply ((int) P ("envDest"), e * P ("envMod"));
            // g runs from 1 at drive 0 to 31 with drive and amount at 1. h scales what enters a
            // second stage, from 0.45 to 1.35.
            const double g = 1 + 30 * D * (0.35 + 0.65 * A), h = 0.45 + 0.9 * A;
            // The bias is added anew on each call, so a second stage is biased as well.
            auto S = [&] (double a, double k) { const double b = a + 0.4 * bias; return modelCurve (type, b, k * g * b, m); };
            double o[2];
            for (int c = 0; c < 2; ++c)
            {
                auto& C = ch[c];
                const double x = in[(size_t) c][i];
                C.lp = a1 * C.lp + (1 - a1) * x;
                double y = tiltOf (x, C.lp, t);
                // The feedback is one frame old, since fb is written at the end of the channel's
                // turn. It is added after the tilt, so the tone low-pass does not see it.
                if (route == 1 || route == 3)
                    y += C.fb * f * (0.5 + 0.5 * A);
                // Route 3 blends in 30 % of a second pass at half gain. Route 2 crossfades by
                // morph to a stage fed with the untilted input. Route 1 runs two stages in series,
                // with a milder tilt between them. Other values keep the single stage.
                double s = S (y, 1);
                if (route == 3)
                    s = 0.7 * s + 0.3 * S (s * h, 0.5);
                else if (route == 2)
                    s = (1 - m) * s + m * S (x, 0.45 + 0.55 * m);
                else if (route == 1)
                {
                    C.sl = a2 * C.sl + (1 - a2) * s;
                    s = tiltOf (s, C.sl, 0.6 * t);
                    s = S (s * h, 0.55 + 0.45 * m);
                }
                // The cleaner path works on the raw input, without bias, tone or feedback; amount
                // fades from it to the shaped signal.
                const double q = std::tanh (x * (1 + 2 * D));
                o[c] = (1 - A) * q + A * s;
                // Stored before widening, compression and output gain, so none of them enters the
                // loop, and limited so that the loop stays bounded.
                C.fb = std::clamp (o[c], -1.5, 1.5);
            }
            if (st > 0.001)
            {
                // Mid and side are taken before either output is overwritten. At stereo 1, outputs
                // of 0.6 and 0.2 give mid 0.4 and side 0.5, so 0.9 and -0.1 before the small z
                // terms, which have opposite signs per channel.
                const double mid = (o[0] + o[1]) / 2, side = W * (o[0] - o[1]) / 2, z = V * std::sin (M_PI * phase[0] + 1.7);
                o[0] = z * o[0] + mid + side;
                o[1] = -z * o[1] + mid - side;
            }
            // The level is taken before the compressor's own gain, and both channels share it. At
            // compress 1 a level of 0.8 gives (0.2 / 0.8) to the power 0.7, about 0.38.
            level = 0.995 * level + 0.005 * std::max (std::abs (o[0]), std::abs (o[1]));
            if (compress > 0.001 && level > 0.2)
                for (auto& v : o)
                    v *= std::pow (0.2 / level, p);
            out[0][i] = (1 - M) * xL + M * Go * o[0];
            out[1][i] = (1 - M) * xR + M * Go * o[1];
        }
        return out;
    }
};

/** A phrase that moves: a falling tone under noise, loud then quiet, different per channel. */
Stereo phrase (int frames)
{
    auto s = noise (frames, 0.3, 5);
    for (size_t i = 0; i < (size_t) frames; ++i)
    {
        // Loud and quiet stretches of 6000 frames alternate, moving the envelope and taking the
        // compressor across its threshold.
        const double level = (i / 6000) % 2 == 0 ? 1.0 : 0.15;
        s[0][i] = (float) (level * (0.6 * std::sin (2 * M_PI * 220 * (double) i / sr) + s[0][i]));
        s[1][i] = (float) (level * (0.5 * std::sin (2 * M_PI * 331 * (double) i / sr + 1) + s[1][i]));
    }
    return s;
}
} // namespace

TEST (BuiltinRoar, KindMakesItsClass)
{
    auto device = createBuiltinEffect ("roar");
    ASSERT_TRUE (isA<BuiltinRoarProcessor> (device.get()));
    EXPECT_EQ (device->getName(), "Roar");
    EXPECT_EQ (device->getTailLengthSeconds(), 0.0);
    // The position of a text in this list is the type number that the curve switches on, so the
    // order matters as much as the wording.
    auto* shaper = dynamic_cast<juce::AudioParameterChoice*> (param (*device, "stage"));
    ASSERT_NE (shaper, nullptr);
    EXPECT_EQ (shaper->choices, juce::StringArray ({ "Soft Sine", "Digital Clip", "Tube", "Fold", "Bit Crush", "Rectify", "Noise" }));
}

TEST (BuiltinRoar, MatchesItsModelAcrossSettings)
{
    // Bit Crush rounds to steps, where float and double land on either side of a step now and
    // then: its curve is checked point by point below instead. Fold sits outside the feedback
    // routings here: with its slope of k·g inside the loop, float and double part ways chaotically.
    const Params cases[] = {
        {},
        { { "routing", 1 }, { "stage", 2 }, { "tone", 0.6f }, { "feedback", 0.8f }, { "compress", 0.9f } },
        { { "routing", 3 }, { "stage", 2 }, { "drive", 0.9f }, { "feedback", 0.95f }, { "fbInvert", 1 }, { "tone", -0.7f }, { "toneFreq", 2500 } },
        { { "stage", 3 }, { "drive", 0.6f }, { "bias", 0.2f } },
        { { "routing", 2 }, { "stage", 5 }, { "morph", 0.8f }, { "bias", -0.4f }, { "stereo", 1 } },
        { { "routing", 1 }, { "stage", 6 }, { "morph", 1 }, { "tone", -0.3f }, { "stereo", 0.5f }, { "mix", 0.6f }, { "output", -6 } },
        { { "stage", 1 }, { "modAmount", 1 }, { "modRate", 7 }, { "modDest", 1 }, { "modShape", 1 } },
        { { "routing", 3 }, { "modAmount", 0.8f }, { "modDest", 3 }, { "mod2Amount", 1 }, { "mod2Rate", 20 }, { "mod2Dest", 0 }, { "modShape", 2 } },
        { { "routing", 2 }, { "stage", 2 }, { "modAmount", 1 }, { "modRate", 20 }, { "mod2Amount", 0.5f }, { "mod2Rate", 9 }, { "modShape", 3 } },
        { { "envMod", 1 }, { "envDest", 2 }, { "drive", 0.1f }, { "amount", 1 }, { "compress", 1 }, { "output", 12 } },
        { { "routing", 1 }, { "envMod", 0.7f }, { "envDest", 1 }, { "bias", 1 }, { "stereo", 0.3f } },
    };
    for (size_t k = 0; k < std::size (cases); ++k)
        for (int block : { 1, 333, 512 })
        {
            auto device = makeWith ("roar", cases[k]);
            const auto in = phrase (24000);
            const auto reader = readerOf (*device);
            // Built anew for each block size, as its filters, phases and generator keep their
            // state after a run.
            RoarModel model { reader };
            const auto expected = model.run (in);
            EXPECT_LT (maxDifference (process (*device, in, block), expected), 2e-4) << "case " << k << " block " << block;
        }
}

TEST (BuiltinRoar, CurvesAtTheirWorkedPoints)
{
    // biased and c are set independently here, so a row can isolate one of them. At c = 0.2 and
    // morph 0, 0.197 * 4 = 0.79 rounds to 1, giving 1/4.
    struct Case { int type; float biased, c, morph, expected; };
    const Case cases[] = {
        { 3, 1.0f, 3.5f, 0, -0.5f },                 // 2 − 3.5 = −1.5, then −2 + 1.5
        { 3, 1.0f, 40.0f, 0, 1.0f },                 // still outside after eight reflections: held
        { 4, 1.0f, 0.2f, 0, 0.25f },                 // tanh 0.2 = 0.197 on 4 steps per unit
        { 4, 1.0f, -0.2f, 0, -0.25f },
        { 4, 1.0f, 0.2f, 1, 6.0f / 32.0f },          // 32 steps: 6.32 rounds to 6
        { 1, 1.0f, -2.0f, 0, -1.0f },
        { 5, -0.5f, -1.0f, 0, -std::tanh (1.0f) },   // equals tanh(c)
        { 6, 0.5f, 1.0f, 1, std::tanh (1.0f) + 0.015f * std::sin (18.5f) },
        { 0, 1.0f, 0.0f, 0, 0.0f },
    };
    for (const auto& c : cases)
        EXPECT_NEAR (BuiltinRoarProcessor::curve (c.type, c.biased, c.c, c.morph), c.expected, 2e-6) << c.type << " at " << c.c;
}

TEST (BuiltinRoar, SilenceBiasFeedbackAndMono)
{
    // Silence in, silence out, for every curve and routing, with bias 0.
    for (int stage = 0; stage < 7; ++stage)
        for (int routing = 0; routing < 4; ++routing)
        {
            // Stereo 1 brings the widening into the check too. Zero is expected exactly, since
            // each curve gives 0 for 0 and the states start at 0.
            auto device = makeWith ("roar", { { "stage", (float) stage }, { "routing", (float) routing }, { "stereo", 1 } });
            const auto out = process (*device, Stereo (2, std::vector<double> (2048, 0.0)));
            EXPECT_EQ (maxDifference (out, Stereo (2, std::vector<double> (2048, 0.0))), 0.0) << stage << " " << routing;
        }

    // A bias with silence gives DC, reduced by the compressor.
    {
        auto device = makeWith ("roar", { { "bias", 1 }, { "compress", 0 } });
        auto squeezed = makeWith ("roar", { { "bias", 1 }, { "compress", 1 } });
        const auto out = process (*device, Stereo (2, std::vector<double> (48000, 0.0)));
        const auto less = process (*squeezed, Stereo (2, std::vector<double> (48000, 0.0)));
        EXPECT_GT (std::abs (out[0][47999]), 0.3);
        // Two samples 999 frames apart must agree, which shows the output has settled to a
        // constant.
        EXPECT_NEAR (out[0][47999], out[0][47000], 1e-6);
        EXPECT_LT (std::abs (less[0][47999]), std::abs (out[0][47999]));
    }

    // Feedback has no effect with Single or Parallel routing.
    for (int routing : { 0, 2 })
    {
        auto none = makeWith ("roar", { { "routing", (float) routing }, { "feedback", 0 } });
        auto most = makeWith ("roar", { { "routing", (float) routing }, { "feedback", 0.95f }, { "fbInvert", 1 } });
        const auto in = phrase (9600);
        // Exact equality is right here: on these routes the stored feedback is not read at all.
        EXPECT_EQ (maxDifference (process (*none, in), process (*most, in)), 0.0) << routing;
    }

    // Mono: the left path alone, as a stereo pair with equal channels gives it without widening.
    {
        // Widening is on for the one-channel device and off for the reference, so a match shows
        // that it has no effect without a second channel.
        auto mono = makeWith ("roar", { { "stereo", 1 }, { "routing", 1 } });
        auto reference = makeWith ("roar", { { "stereo", 0 }, { "routing", 1 } });
        auto in = phrase (9600);
        in[1] = in[0];
        const auto expected = process (*reference, in);
        auto buffer = juce::AudioBuffer<float> (1, 9600);
        for (int i = 0; i < 9600; ++i)
            buffer.setSample (0, i, (float) in[0][(size_t) i]);
        run (*mono, buffer);
        double worst = 0;
        for (int i = 0; i < 9600; ++i)
            worst = std::max (worst, std::abs (buffer.getSample (0, i) - expected[0][(size_t) i]));
        EXPECT_EQ (worst, 0.0);
    }
}

TEST (BuiltinRoar, RandomModulatorHoldsForEachCycle)
{
    // modRate 1 Hz aimed at the mix: a steady input of 0.5 against a steady clean path of
    // tanh(0.5), so the output changes only where the modulator draws, once per second.
    auto device = makeWith ("roar", { { "modShape", 3 }, { "modRate", 1 }, { "modAmount", 1 }, { "modDest", 3 }, { "mix", 0.5f },
                                      { "drive", 0 }, { "amount", 0 }, { "compress", 0 } });
    // 168000 frames are 3.5 s, enough for the draws at 1, 2 and 3 s but not for a fourth.
    const auto out = process (*device, Stereo (2, std::vector<double> (168000, 0.5)));
    int changes = 0;
    // Input 0.5 and clean path 0.462 differ by about 0.038, so without output gain even a mix
    // change of 0.01 moves the output by far more than 1e-6.
    for (size_t i = 4800; i < out[0].size(); ++i) // past the envelope's settling
        if (std::abs (out[0][i] - out[0][i - 1]) > 1e-6)
            ++changes;
    EXPECT_EQ (changes, 3); // draws at 1, 2 and 3 s
}
