// Pedal, Dynamic Tube, Vinyl Distortion and Erosion against double-precision models of their
// formulas (the random draws taken from a reference generator), with their edge cases.

#include "builtin/effects2/BuiltinDynamicTubeProcessor.h"
#include "builtin/effects2/BuiltinErosionProcessor.h"
#include "builtin/effects2/BuiltinPedalProcessor.h"
#include "builtin/effects2/BuiltinVinylProcessor.h"
#include "support/LcgModel.h"
#include "tests/builtin/effects2/Effects2TestSupport.h"

using namespace builtintest;
using namespace effects2test;

namespace
{
// Runs four stereo effects and holds their output to double-precision restatements of their
// formulas. expectModel builds a device, hands its parameter reader to a model and compares the
// two outputs for one input. Pedal, tube and erosion models start from zero filter state on a
// call, while VinylModel keeps phase, filters and generator, so it can follow a device through two
// runs. Random draws must come in the device's order and number, or later samples diverge. The
// shared filter step updates its memory in place and returns it; its weights a and 1 - a sum to
// one, so a constant input settles at itself.
double onePoleStep (double& m, double x, double a) { return m = a * m + (1 - a) * x; }

Stereo pedalModel (const Reader& P, const Stereo& in, double sr)
{
    const int t = (int) P ("type");
    const double pre = 1 + P ("gain") * (t == 0 ? 20 : (t == 1 ? 40 : 60));
    const double midHz[] { 500, 1000, 2000 };
    const double aLo = onePole (120, sr), aMid = onePole (midHz[(int) P ("midFreq")], sr), aTone = onePole (300 + 7000 * P ("tone"), sr);
    // A control at 0 still leaves a band weight of 0.3, and at 1 gives 2. The tone control acts
    // twice: it moves the treble split and supplies 40 percent of the treble weight.
    const double wB = 0.3 + 1.7 * P ("bass"), wM = 0.3 + 1.7 * P ("mid"), wT = 0.3 + 1.7 * (0.6 * P ("treble") + 0.4 * P ("tone"));
    const double gOut = dbGain (P ("output")), mix = P ("mix");
    Stereo out = in;
    for (size_t ch = 0; ch < 2; ++ch)
    {
        double lo = 0, mi = 0, hi = 0;
        for (auto& x : out[ch])
        {
            const double u = pre * x;
            const double y = t == 1 ? 1.2 * std::tanh (u) : (t == 2 ? std::clamp (u + 0.3 * std::tanh (u * u * u), -1.0, 1.0) : std::tanh (u));
            onePoleStep (lo, y, aLo);
            onePoleStep (mi, y, aMid);
            onePoleStep (hi, y, aTone);
            // The bands come from three parallel low-passes of the shaped signal: below 120 Hz,
            // the difference of the mid and low filters, and what the tone filter removes. With
            // equal weights w they sum to w * (y + mi - hi), so the split is flat only where the
            // mid and tone filters agree.
            double e = wB * lo + wM * (mi - lo) + wT * (y - hi);
            // Sub is added outside the bass weight. With bass 0, mid 1 and sub on, lo counts 0.3 -
            // 2 + 0.35 = -1.35 in total.
            if (P ("sub") >= 0.5)
                e += 0.35 * lo;
            x = (1 - mix) * x + mix * gOut * e;
        }
    }
    return out;
}

Stereo tubeModel (const Reader& P, const Stereo& in, double sr)
{
    const int t = (int) P ("tube");
    // Bias 0.5 is the centre and gives no offset; 0 and 1 give -0.2 and +0.2. Drive 1 on tube 2
    // gives D = 1 + 20 * 2.2 = 45.
    const double K = t == 0 ? 1 : (t == 1 ? 1.5 : 2.2), D = 1 + 20 * P ("drive") * K, b = (P ("bias") - 0.5) * 0.4;
    // These are fractions of the remaining gap closed per sample, so a higher attack or release
    // setting makes the envelope move faster. They do not depend on the sample rate.
    const double ca = 0.001 + 0.08 * P ("attack"), cr = 0.002 + 0.25 * P ("release");
    const double aT = onePole (500 + 9000 * P ("tone"), sr), gOut = dbGain (P ("output")), mix = P ("mix");
    double env = 0, tone[2] {};
    Stereo out = in;
    for (size_t i = 0; i < in[0].size(); ++i)
    {
        // One envelope follows the louder channel and divides the drive of both, so a peak on one
        // side lowers the other side equally. It is updated before use, so a sample already
        // affects its own drive.
        const double p = std::max (std::abs (in[0][i]), std::abs (in[1][i]));
        env += (p > env ? ca : cr) * (p - env);
        const double d = 1 + 3 * P ("envelope") * env;
        for (size_t ch = 0; ch < 2; ++ch)
        {
            // The bias is added before the division, so a loud passage shrinks the offset along
            // with the signal. With envelope 1 and env at 1, d is 4.
            const double v = D * (in[ch][i] + b) / d;
            const double s = t == 0 ? std::tanh (v) : (t == 1 ? std::tanh (1.2 * v) + 0.08 * v : std::tanh (v) + 0.18 * std::tanh (v * v * v));
            out[ch][i] = (1 - mix) * in[ch][i] + mix * gOut * onePoleStep (tone[ch], s, aT);
        }
    }
    return out;
}

/** Vinyl Distortion with its state kept between calls, drawing from a reference generator. */
struct VinylModel
{
    double phase = 0, f[2] {};
    LcgModel rng;

    Stereo run (const Reader& P, const Stereo& in, double sr)
    {
        const double tr = P ("tracing"), a = onePole (6000 - 3500 * tr, sr), g = 1 + 2 * tr;
        const double density = P ("crackleDensity"), vol = P ("crackleVol"), st = P ("stereo"), mix = P ("mix");
        const bool crackle = vol > 0.001 && density > 0.001, hard = P ("mode") >= 0.5;
        Stereo out = in;
        for (size_t i = 0; i < in[0].size(); ++i)
        {
            // The phase turns at 0.5 Hz, one cycle in two seconds, and is advanced before the sine
            // is read. Pinch then scales the level by at most 2 percent; it does not move the read
            // position.
            phase += 0.5 / sr;
            if (phase >= 1)
                phase -= 1;
            const double m = 1 + 0.02 * P ("pinch") * std::sin (2 * M_PI * phase);
            double v[2];
            for (size_t ch = 0; ch < 2; ++ch)
            {
                const double u = g * in[ch][i] * m;
                // The hard curve reaches its clamp at an input of about 0.732, where u + 0.5 * u *
                // u = 1. The low-pass comes after the curve, so it also softens the edges the
                // clamp makes.
                v[ch] = onePoleStep (f[ch], hard ? std::clamp (u * (1 + 0.5 * std::abs (u)), -1.0, 1.0) : std::tanh (u), a);
            }
            // The short circuit matters: with crackle off no number is drawn. With it on, a sample
            // takes one draw, and two more on a hit, which at density 1 is about one sample in 40.
            if (crackle && rng.uniform() < 0.025 * density)
            {
                // Separate statements fix the order of the two draws. The second is taken even at
                // stereo 0, where its value is multiplied away, so that later draws stay in step.
                // The click is added after the low-pass and is not filtered by it.
                const double c = (2 * rng.uniform() - 1) * vol * 0.5;
                const double u3 = rng.uniform();
                v[0] += c;
                v[1] += c * (1 - st) + (2 * u3 - 1) * vol * 0.35 * st;
            }
            widen (v[0], v[1], 0.3 + 0.7 * st);
            for (size_t ch = 0; ch < 2; ++ch)
                out[ch][i] = (1 - mix) * in[ch][i] + mix * v[ch];
        }
        return out;
    }
};

Stereo erosionModel (const Reader& P, const Stereo& in, double sr, LcgModel& rng)
{
    // The low-pass corner is the frequency divided by 0.5 + 4 * filterWidth, so a larger width
    // lowers it: 500 Hz at width 1 gives about 111 Hz, and 12000 Hz at width 0 gives 24000 Hz.
    const double freq = P ("frequency"), a = std::exp (-2 * M_PI * freq / sr / (0.5 + 4 * P ("filterWidth")));
    const double amount = P ("amount"), nb = P ("noiseBlend"), mix = P ("mix");
    double phase = 0, f[2] {};
    Stereo out = in;
    for (size_t i = 0; i < in[0].size(); ++i)
    {
        phase += freq / sr;
        if (phase >= 1)
            phase -= 1;
        // One carrier value serves both channels. The draw is taken even at noiseBlend 0, so the
        // generator moves one step per sample whatever the blend.
        const double c = (1 - nb) * std::sin (2 * M_PI * phase) + nb * (2 * rng.uniform() - 1);
        double e[2];
        for (size_t ch = 0; ch < 2; ++ch)
            e[ch] = (1 - amount) * in[ch][i] + amount * onePoleStep (f[ch], in[ch][i] * c, a);
        // The width acts on the sum of the dry share and the filtered product, so it narrows the
        // signal even at amount 0. The dry signal of the mix below is not narrowed.
        widen (e[0], e[1], 0.2 + 0.8 * P ("stereoWidth"));
        for (size_t ch = 0; ch < 2; ++ch)
            out[ch][i] = (1 - mix) * in[ch][i] + mix * e[ch];
    }
    return out;
}

/** A device of the kind with the plain values, its output and the model's for one input. */
template <typename Model>
void expectModel (const char* kind, const Params& p, const Stereo& input, Model&& model, double tolerance)
{
    // The model reads its values back from the device, so parameters a case leaves out take the
    // device's own defaults. The block size of 173 divides neither 4096 nor 8192, so state must
    // carry over block edges and a short last block.
    auto device = makeWith (kind, p);
    const auto expected = model (readerOf (*device), input);
    EXPECT_LT (maxDifference (process (*device, input, 173), expected), tolerance) << kind;
}
} // namespace

TEST (BuiltinPedalTubeVinylErosion, KindsCreateTheirClasses)
{
    // The temporary owner lives to the end of the full expression, so the pointer is still valid
    // when it is cast. A wrong class makes the cast give null.
    EXPECT_NE (dynamic_cast<BuiltinPedalProcessor*> (createBuiltinEffect ("pedal").get()), nullptr);
    for (const char* kind : { "dynamic-tube", "dynamictube", "tube" })
        EXPECT_NE (dynamic_cast<BuiltinDynamicTubeProcessor*> (createBuiltinEffect (kind).get()), nullptr) << kind;
    for (const char* kind : { "vinyl", "vinyl-distortion" })
        EXPECT_NE (dynamic_cast<BuiltinVinylProcessor*> (createBuiltinEffect (kind).get()), nullptr) << kind;
    EXPECT_NE (dynamic_cast<BuiltinErosionProcessor*> (createBuiltinEffect ("erosion").get()), nullptr);
}

TEST (BuiltinPedal, ShapersAndModel)
{
    // Fuzz never leaves ±1; Distortion reaches ±1.2 before the tone section.
    for (float u = -40.0f; u <= 40.0f; u += 0.01f)
        ASSERT_LE (std::abs (BuiltinPedalProcessor::shape (2, u)), 1.0f) << u;
    // At 30 tanh rounds to 1 in single precision, so this reads the limit of the curve itself.
    EXPECT_NEAR (BuiltinPedalProcessor::shape (1, 30.0f), 1.2f, 1e-6f);
    EXPECT_NEAR (BuiltinPedalProcessor::shape (1, -30.0f), -1.2f, 1e-6f);

    // Rounding the noise to float first gives the device and the double-precision model identical
    // samples.
    const auto input = asFloat (noise (4096, 0.9));
    const Params cases[] = {
        {},
        { { "type", 1 }, { "gain", 1 }, { "bass", 0 }, { "mid", 1 }, { "treble", 0.2f }, { "sub", 1 } },
        { { "type", 2 }, { "gain", 0.7f }, { "midFreq", 2 }, { "output", 6 }, { "mix", 0.5f } },
        // The tone split (300 Hz) below the mid split (500 Hz): the treble and mid terms overlap.
        { { "midFreq", 0 }, { "tone", 0 }, { "output", -12 } },
    };
    for (const auto& p : cases)
        expectModel ("pedal", p, input, [] (const Reader& P, const Stereo& in) { return pedalModel (P, in, 48000); }, 2e-4);
}

TEST (BuiltinDynamicTube, MatchesItsModel)
{
    const auto input = asFloat (noise (4096, 0.9));
    const Params cases[] = {
        {},
        { { "bias", 0.5f }, { "envelope", 0 }, { "tube", 0 } }, // a plain tanh drive into the tone low-pass
        { { "tube", 1 }, { "bias", 0.9f }, { "envelope", 1 }, { "attack", 1 }, { "release", 0 } },
        { { "tube", 2 }, { "drive", 1 }, { "bias", 0 }, { "tone", 1 }, { "output", -6 }, { "mix", 0.4f } },
    };
    for (const auto& p : cases)
        expectModel ("dynamic-tube", p, input, [] (const Reader& P, const Stereo& in) { return tubeModel (P, in, 48000); }, 2e-4);

    // A bias away from 0.5 is not taken out after the curve: silence gives a steady offset.
    auto biased = makeWith ("tube", { { "bias", 1 }, { "mix", 1 } });
    // 9600 samples of silence give the tone filter time to settle, and keep the envelope at 0, so
    // the divisor stays 1.
    const auto out = process (*biased, Stereo (2, std::vector<double> (9600, 0.0)));
    // Bias 1 gives the offset 0.2 and the drive is 1 + 20 * 0.35 = 8, so the level is tanh(1.6),
    // about 0.922. This rests on the defaults of tube 0, drive 0.35 and no output gain; changing
    // them changes the expected value.
    EXPECT_NEAR (out[0].back(), std::tanh ((1 + 20 * 0.35) * 0.2), 1e-4);
}

TEST (BuiltinVinyl, MatchesItsModelWithTheGeneratorsDraws)
{
    const auto input = asFloat (noise (8192, 0.7));
    const Params cases[] = {
        {},
        { { "mode", 1 }, { "tracing", 1 }, { "pinch", 1 }, { "crackleDensity", 1 }, { "crackleVol", 1 }, { "mix", 1 } },
        { { "stereo", 0 }, { "crackleDensity", 1 }, { "crackleVol", 0.8f }, { "mix", 1 } }, // side 0.3, one crackle for both
        { { "stereo", 1 }, { "crackleDensity", 0.6f }, { "mix", 0.8f } },
    };
    // A new model for a case starts its phase, filters and generator afresh, like the newly made
    // device.
    for (const auto& p : cases)
        expectModel ("vinyl", p, input, [] (const Reader& P, const Stereo& in) { return VinylModel().run (P, in, 48000); }, 2e-4);

    // At or below 0.001 the crackle takes no draws at all: once turned up, it draws the
    // generator's first values, as a model that never drew does.
    for (const char* quiet : { "crackleVol", "crackleDensity" })
    {
        auto device = makeWith ("vinyl", { { quiet, 0.001f }, { "mix", 1 } });
        VinylModel model;
        EXPECT_LT (maxDifference (process (*device, input), model.run (readerOf (*device), input, 48000)), 2e-4) << quiet;
        // Device and model both carry on from the first run. The reader is taken again after this
        // change, and the model uses the new value from the first sample, so the device may not
        // glide to it audibly within the tolerance.
        set (*device, quiet, 0.9f);
        EXPECT_LT (maxDifference (process (*device, input), model.run (readerOf (*device), input, 48000)), 2e-4) << quiet;
    }
}

TEST (BuiltinErosion, MatchesItsModelAndItsIdentities)
{
    const auto input = asFloat (noise (8192, 0.8));
    const Params cases[] = {
        {},
        { { "noiseBlend", 1 }, { "amount", 1 } }, // white noise in ±1 times the signal, low-passed
        { { "noiseBlend", 0 }, { "frequency", 500 }, { "filterWidth", 1 }, { "amount", 0.8f } },
        { { "frequency", 12000 }, { "filterWidth", 0 }, { "stereoWidth", 0 }, { "mix", 0.6f } },
    };
    for (const auto& p : cases)
        expectModel ("erosion", p, input, [] (const Reader& P, const Stereo& in) { LcgModel rng; return erosionModel (P, in, 48000, rng); }, 2e-4);

    auto dry = makeWith ("erosion", { { "mix", 0 } });
    EXPECT_EQ (maxDifference (process (*dry, input), input), 0.0) << "mix 0 passes the input exactly";
    auto clean = makeWith ("erosion", { { "amount", 0 }, { "stereoWidth", 1 } });
    EXPECT_LT (maxDifference (process (*clean, input), input), 1e-6) << "amount 0 at full width is the input";
    auto narrow = makeWith ("erosion", { { "amount", 0 }, { "stereoWidth", 0 } });
    auto expected = input;
    for (size_t i = 0; i < input[0].size(); ++i)
        widen (expected[0][i], expected[1][i], 0.2);
    // The expected signal is narrowed in full with no dry part mixed in, so this also depends on
    // the default mix being 1.
    EXPECT_LT (maxDifference (process (*narrow, input), expected), 1e-6) << "amount 0 still narrows to a side of 0.2";
}

TEST (BuiltinPedalTubeVinylErosion, MonoAndAThirdChannel)
{
    for (const char* kind : { "pedal", "tube", "vinyl", "erosion" })
    {
        // Mono and stereo need devices of their own, since a run moves filter state and random
        // draws on. The mono buffer and the reference copy are filled before the three-channel
        // buffer is processed in place.
        auto mono = make (kind);
        auto three = sine (330.0f, 0.6f, 2048, 3);
        juce::AudioBuffer<float> one (1, 2048);
        one.copyFrom (0, 0, three, 0, 0, 2048);
        const auto copy = three;
        run (*mono, one);
        auto stereo = make (kind);
        run (*stereo, three);
        for (int i = 0; i < 2048; ++i)
        {
            // In mono the right input equals the left, so the left output is the stereo one.
            ASSERT_FLOAT_EQ (one.getSample (0, i), three.getSample (0, i)) << kind << " " << i;
            ASSERT_EQ (three.getSample (2, i), copy.getSample (2, i)) << kind;
        }
    }
}
