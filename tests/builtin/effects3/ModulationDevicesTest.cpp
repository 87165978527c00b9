// LFO, Shaper and Envelope Follower against double-precision models of their formulas, over tables
// of settings, with the worked cases of each curve and the kinds they answer to.

#include "builtin/effects3/BuiltinEnvelopeFollowerProcessor.h"
#include "builtin/effects3/BuiltinLfoProcessor.h"
#include "builtin/effects3/BuiltinShaperProcessor.h"
#include "tests/builtin/effects2/Effects2TestSupport.h"

using namespace builtintest;
using namespace effects2test;

namespace
{
// Runs three effects on generated noise and compares their output, sample by sample, with models
// that compute the same formulas in double precision. A model starts from zeroed state and reads
// its settings back from the device under test, so a row names only what it changes and the rest
// stays at the device's defaults. The model tests build a fresh device per run, because envelopes,
// phases and filter memories carry over between blocks. Further tests pin single curve points and
// settled values that can be worked out by hand.
constexpr double sr = 48000.0;

// One modulation value per frame is shared by both channels: waveform, then smoothing, then gain,
// filter or pan.
Stereo lfoModel (const Reader& P, const Stereo& in)
{
    // The phase is kept in float as the device keeps it, so that edges and wraps land on the
    // same samples.
    const float step = (float) (P ("rate") / sr);
    // k runs from 0.5 at smooth 0 to 0.99 at smooth 1, so the modulation is smoothed to some
    // degree even at the lowest setting.
    const double k = 0.5 + 0.49 * P ("smooth"), amount = P ("amount"), offset = P ("offset");
    const int shape = (int) P ("shape"), target = (int) P ("target");
    float phase = 0;
    double s = 0, y[2] {};
    Stereo out = in;
    for (size_t i = 0; i < in[0].size(); ++i)
    {
        const double f = phase - std::floor (phase);
        // Each waveform spans -1 to 1. At f = 0.25 the sine and the square give 1, the triangle 0
        // and the saw -0.5.
        const double w = shape == 0 ? std::sin (2 * M_PI * f)
                       : shape == 1 ? (f < 0.5 ? 4 * f - 1 : 3 - 4 * f)
                       : shape == 2 ? (f < 0.5 ? 1.0 : -1.0)
                                    : 2 * f - 1;
        // The phase moves on after it has been read, so the first frame uses phase 0. A single
        // subtraction is enough to wrap, since a step is far below 1.
        phase += step;
        if (phase >= 1.0f)
            phase -= 1.0f;
        s = k * s + (1 - k) * (w + offset);
        // The offset can carry s beyond 1, hence the clamp: a settled s of 1.4 at amount 1 would
        // give 1.2 and is held to 1.
        const double g = std::clamp (0.5 + 0.5 * s * amount, 0.0, 1.0);
        for (size_t ch = 0; ch < 2; ++ch)
        {
            const double x = in[ch][i];
            // Target 1 sweeps a low-pass from 200 to 10200 as g goes from 0 to 1, with memory per
            // channel. Target 2 pans: s = 0.5 at amount 1 gives 0.75 left and 0.25 right. An
            // offset can push s past -1 or 1, where a gain would turn negative and flip the
            // signal, so it stops at 0. Other values scale the input by g.
            if (target == 1)
            {
                const double a = onePole (200 + 10000 * g, sr);
                out[ch][i] = y[ch] = a * y[ch] + (1 - a) * x;
            }
            else if (target == 2)
                out[ch][i] = x * std::max (1 - amount * (ch == 0 ? 0.5 - 0.5 * s : 0.5 + 0.5 * s), 0.0);
            else
                out[ch][i] = g * x;
        }
    }
    return out;
}

double shaperCurve (int type, double u)
{
    switch (type)
    {
        case 1:
        {
            // Inputs beyond 1.5 are held first, so the output there stays at 1 - 0.15 * 0.5 =
            // 0.925. The comparisons are strict, so exactly 1 still takes the cubic and gives 2/3.
            const double w = std::clamp (u, -1.5, 1.5);
            return w > 1 ? 1 - 0.15 * (w - 1) : (w < -1 ? -1 + 0.15 * (-1 - w) : w - w * w * w / 3);
        }
        // Holding u to pi makes large inputs end at 0 instead of running through further cycles of
        // the sine.
        case 2: return std::sin (std::clamp (u, -M_PI, M_PI));
        case 3:
            // Reflects u at 1 and -1 until it lies inside, at most four times: 5 becomes -3, then
            // 1. Whatever is still outside after that is clamped.
            for (int n = 0; n < 4 && std::abs (u) > 1; ++n)
                u = u > 1 ? 2 - u : -2 - u;
            return std::clamp (u, -1.0, 1.0);
        case 4: return std::abs (std::tanh (u));
        default: return std::tanh (u);
    }
}

Stereo shaperModel (const Reader& P, const Stereo& in)
{
    // Drive 0 still leaves k at 1, and drive 1 gives 25. The bias is added after the drive gain,
    // so its shift of at most 0.35 does not grow with drive.
    const double k = 1 + 24 * P ("drive"), b = 0.35 * P ("bias"), G = dbGain (P ("output")), mix = P ("mix");
    Stereo out = in;
    // There is no state here, so each sample stands alone. The output gain applies to the shaped
    // part only, not to the dry one.
    for (auto& ch : out)
        for (auto& x : ch)
            x = x * (1 - mix) + G * shaperCurve ((int) P ("shape"), k * x + b) * mix;
    return out;
}

Stereo followerModel (const Reader& P, const Stereo& in)
{
    // Times are in milliseconds: 1 ms is 48 samples, giving exp(-1/48), about 0.979. Both times
    // must be above 0, as they are divisors.
    const double A = std::exp (-1 / (P ("attack") * 0.001 * sr)), R = std::exp (-1 / (P ("release") * 0.001 * sr));
    const double gain = P ("gain"), filter = P ("filter"), mix = P ("mix");
    double e = 0, y[2] {};
    Stereo out = in;
    for (size_t i = 0; i < in[0].size(); ++i)
    {
        // The louder channel drives one common envelope, so both channels get the same gain and
        // the stereo balance is kept.
        const double l = std::max (std::abs (in[0][i]), std::abs (in[1][i]));
        e = l > e ? A * e + (1 - A) * l : R * e + (1 - R) * l;
        // Gain blends between leaving the level alone and following the envelope: gain 0.3 with e
        // = 0.25 gives 0.7 + 0.3 * 0.5 = 0.85. Full level is reached at e = 0.5.
        const double g = (1 - gain) + gain * std::clamp (2 * e, 0.0, 1.0);
        for (size_t ch = 0; ch < 2; ++ch)
        {
            double w = g * in[ch][i];
            if (filter > 0.001)
            {
                // With filter 1 the cutoff follows the envelope from 200 upward. With filter 0.4
                // and e = 0.5 it is 200 + 12000 * 0.8 = 9800.
                const double a = onePole (200 + 12000 * ((1 - filter) + filter * e), sr);
                w = y[ch] = a * y[ch] + (1 - a) * w;
            }
            out[ch][i] = in[ch][i] * (1 - mix) + w * mix;
        }
    }
    return out;
}

/** Noise whose level steps up and down, so that followers attack and release. */
Stereo steppedNoise (int frames)
{
    auto s = noise (frames, 0.9, 11);
    // Stretches of 4000 frames take the levels 0.05, 1.0 and 0.3 in turn, so 24000 frames hold two
    // full rounds.
    for (auto& ch : s)
        for (size_t i = 0; i < ch.size(); ++i)
            ch[i] *= (i / 4000) % 3 == 0 ? 0.05 : ((i / 4000) % 3 == 1 ? 1.0 : 0.3);
    return s;
}

// The tolerance belongs to the row: rows with a swept filter or a high output gain are allowed
// more rounding difference.
struct ModelCase
{
    const char* kind;
    Params values;
    Stereo (*model) (const Reader&, const Stereo&);
    double tolerance;
};

void expectMatchesModel (const ModelCase& c, int block)
{
    auto device = makeWith (c.kind, c.values);
    // The conversion comes before either side sees the signal, so the device and the model work on
    // the same samples.
    const auto in = asFloat (steppedNoise (24000));
    const auto expected = c.model (readerOf (*device), in);
    EXPECT_LT (maxDifference (process (*device, in, block), expected), c.tolerance) << c.kind << " block " << block;
}
} // namespace

TEST (BuiltinModulationDevices, KindsMakeTheirClasses)
{
    struct Case { const char* kind; bool (*check) (juce::AudioProcessor*); const char* name; };
    const Case cases[] = {
        { "lfo", isA<BuiltinLfoProcessor>, "LFO" },
        { "shaper", isA<BuiltinShaperProcessor>, "Shaper" },
        { "envelope-follower", isA<BuiltinEnvelopeFollowerProcessor>, "Envelope Follower" },
        { "envelopefollower", isA<BuiltinEnvelopeFollowerProcessor>, "Envelope Follower" },
        { " Env-Follower ", isA<BuiltinEnvelopeFollowerProcessor>, "Envelope Follower" },
    };
    for (const auto& c : cases)
    {
        auto device = createBuiltinEffect (c.kind);
        // The null check comes first and the assertion ends the test, so neither the check nor the
        // calls below meet a null device.
        ASSERT_TRUE (device != nullptr && c.check (device.get())) << c.kind;
        EXPECT_EQ (device->getName(), c.name);
        EXPECT_EQ (device->getTailLengthSeconds(), 0.0);
        EXPECT_EQ (device->getLatencySamples(), 0);
    }
}

TEST (BuiltinModulationDevices, MatchTheirModelsAcrossSettings)
{
    const ModelCase cases[] = {
        { "lfo", {}, lfoModel, 2e-5 },
        { "lfo", { { "shape", 1 }, { "rate", 7.5f }, { "amount", 1 }, { "offset", 0.4f }, { "smooth", 0 } }, lfoModel, 2e-5 },
        { "lfo", { { "shape", 2 }, { "rate", 30 }, { "amount", 0.8f }, { "smooth", 1 } }, lfoModel, 2e-5 },
        { "lfo", { { "shape", 3 }, { "rate", 3 }, { "target", 1 }, { "amount", 1 } }, lfoModel, 1e-4 },
        { "lfo", { { "shape", 0 }, { "rate", 0.5f }, { "target", 2 }, { "amount", 1 }, { "offset", -0.5f } }, lfoModel, 2e-5 },
        { "shaper", {}, shaperModel, 1e-5 },
        { "shaper", { { "shape", 1 }, { "drive", 0.05f }, { "bias", 0.3f }, { "output", -6 } }, shaperModel, 1e-5 },
        { "shaper", { { "shape", 2 }, { "drive", 0.2f }, { "mix", 0.5f } }, shaperModel, 1e-5 },
        { "shaper", { { "shape", 3 }, { "drive", 0.3f }, { "bias", -1 }, { "output", 12 } }, shaperModel, 5e-5 },
        { "shaper", { { "shape", 4 }, { "drive", 1 }, { "output", 24 }, { "mix", 0.3f } }, shaperModel, 1e-4 },
        { "envelope-follower", {}, followerModel, 2e-5 },
        { "envelope-follower", { { "attack", 0.1f }, { "release", 1000 }, { "gain", 1 }, { "mix", 0.6f } }, followerModel, 2e-5 },
        { "envelope-follower", { { "attack", 200 }, { "release", 1 }, { "gain", 0.3f }, { "filter", 1 } }, followerModel, 1e-4 },
        { "envelope-follower", { { "attack", 20 }, { "release", 50 }, { "filter", 0.4f } }, followerModel, 1e-4 },
    };
    // The models know nothing of blocks, so the same output must come out for every block size.
    // Size 1 shows up state that is lost or updated once per block.
    for (const auto& c : cases)
        for (int block : { 1, 97, 512 })
            expectMatchesModel (c, block);
}

TEST (BuiltinModulationDevices, ShaperCurvesAtTheirWorkedPoints)
{
    struct Case { int type; float u; float expected; };
    const Case cases[] = {
        { 1, 1.0001f, 1.0f - 0.15f * 0.0001f }, // just past the knee: about 1
        { 1, 1.0f, 2.0f / 3.0f },               // at the knee: 2/3
        { 1, -3.0f, -1.0f + 0.15f * 0.5f },     // held to -1.5 first
        { 3, 2.5f, -0.5f },
        { 3, 9.0f, 1.0f },                      // -7, 5, -3, 1
        { 3, 13.0f, 1.0f },                     // -11, 9, -7, 5, then held
        { 3, -2.5f, 0.5f },
        { 2, 4.0f, 0.0f },                      // sin of u held to pi
        { 4, -0.5f, (float) std::tanh (0.5) },
        { 7, 0.5f, (float) std::tanh (0.5) },   // an index beyond the list is Soft
    };
    // The curve is called directly with u, so drive, bias, mix and output gain play no part.
    for (const auto& c : cases)
        EXPECT_NEAR (BuiltinShaperProcessor::curve (c.type, c.u), c.expected, 1e-6) << c.type << " at " << c.u;
}

TEST (BuiltinModulationDevices, LfoEdgeCases)
{
    // Amount 0: a steady half gain, whatever the waveform.
    for (int shape = 0; shape < 4; ++shape)
    {
        // With amount 0 the gain is 0.5 + 0.5 * s * 0, which is exact, so equality is asserted
        // without a tolerance.
        auto lfo = makeWith ("lfo", { { "amount", 0 }, { "shape", (float) shape } });
        const auto out = process (*lfo, Stereo (2, std::vector<double> (4800, 1.0)));
        for (double v : out[0])
            ASSERT_EQ (v, 0.5) << shape;
    }

    // Square with smooth 0 still settles over a few samples: the first sample after start is
    // half-way to 1 (k = 0.5), not 1.
    {
        auto lfo = makeWith ("lfo", { { "shape", 2 }, { "smooth", 0 }, { "amount", 1 } });
        const auto out = process (*lfo, Stereo (2, std::vector<double> (64, 1.0)));
        EXPECT_NEAR (out[0][0], 0.5 + 0.5 * 0.5, 1e-6);
        EXPECT_NEAR (out[0][1], 0.5 + 0.5 * 0.75, 1e-6);
        EXPECT_NEAR (out[0][40], 1.0, 1e-6);
    }

    // Pan at amount 1 with s settled at 1 (the square's first half): left whole, right silent.
    {
        // At 0.01 Hz half a cycle lasts 50 s, so the 4800 frames stay within the square's first
        // half.
        auto lfo = makeWith ("lfo", { { "shape", 2 }, { "rate", 0.01f }, { "smooth", 0 }, { "amount", 1 }, { "target", 2 } });
        const auto out = process (*lfo, Stereo (2, std::vector<double> (4800, 1.0)));
        EXPECT_NEAR (out[0][4799], 1.0, 1e-6);
        EXPECT_NEAR (out[1][4799], 0.0, 1e-6);
    }
}

TEST (BuiltinModulationDevices, EnvelopeFollowerEdgeCases)
{
    // Gain 0 and filter 0: the input comes out for any mix.
    for (float mix : { 0.0f, 0.37f, 1.0f })
    {
        // With g at 1 and the filter skipped, the wet signal equals the dry one, and blending the
        // two changes nothing but rounding.
        auto follower = makeWith ("envelope-follower", { { "gain", 0 }, { "filter", 0 }, { "mix", mix } });
        const auto in = asFloat (steppedNoise (9600));
        EXPECT_LT (maxDifference (process (*follower, in), in), 1e-7) << mix;
    }

    // Gain 1 and a steady level of 0.5: e settles at 0.5, 2e = 1, so g = 1.
    auto follower = makeWith ("envelope-follower", { { "gain", 1 }, { "attack", 1 }, { "release", 1 } });
    // 9600 frames are 200 time constants of 1 ms, so the last frame is well settled.
    const auto out = process (*follower, Stereo (2, std::vector<double> (9600, 0.5)));
    EXPECT_NEAR (out[0][9599], 0.5, 1e-5);
    EXPECT_NEAR (out[1][9599], 0.5, 1e-5);
}
