// Drum Buss: its drive curves in closed form, and the whole chain (trim, compressor, transient
// drive, crunch, damping, boom resonator, mix and output) against a double-precision model,
// including parameter changes between blocks.

#include "builtin/effects2/BuiltinDrumBussProcessor.h"
#include "support/BuiltinTestSupport.h"

using namespace builtintest;

namespace
{
// The model looks values up with at(), which throws on a missing key, so each ID it reads must be
// listed here. The values also have to equal the device's own defaults, because one test below
// sets only boom on the device and gives the model this full set.
Params drumDefaults()
{
    return { { "trim", 0 }, { "drive", 0.2f }, { "distType", 0 }, { "crunch", 0.15f }, { "damp", 0.2f },
             { "transient", 0.2f }, { "boom", 0 }, { "boomFreq", 60 }, { "decay", 0.5f }, { "comp", 1 },
             { "mix", 1 }, { "output", 0 } };
}

/** Drum Buss in double precision; its state carries over from one run to the next. */
struct DrumModel
{
    // Compressor envelope, fast and slow level followers, one damping low-pass per channel, the
    // resonator's two integrators and the boom envelope. All start at zero, so a model has to be
    // paired with a freshly made device.
    double C = 0, Pf = 0, Ps = 0, dL = 0, dR = 0, i1 = 0, i2 = 0, B = 0;

    // Overwrites frames [from, to) of io. Coefficients come from p on each call while the members
    // persist, so back-to-back ranges with different p act as a parameter change between blocks.
    void run (const Params& p, Signal& io, size_t from, size_t to, double sr = 48000)
    {
        const double Gt = std::pow (10.0, p.at ("trim") / 20), Go = std::pow (10.0, p.at ("output") / 20);
        const double D = 1 + 8 * p.at ("drive");
        const double damp = p.at ("damp"), crunch = p.at ("crunch"), boom = p.at ("boom"), mix = p.at ("mix");
        // The damping cutoff falls from 4000 Hz at damp 0 to 1000 Hz at damp 1; the default of 0.2
        // gives 3400 Hz.
        const double ad = std::exp (-2 * M_PI * (4000 - 3000 * damp) / sr);
        const double g = std::tan (M_PI * p.at ("boomFreq") / sr), k = 1;
        // The decay is a time constant in seconds: at 0.5 s the envelope falls to 1/e in 24000
        // samples.
        const double ab = std::exp (-1 / (p.at ("decay") * sr));
        const int type = (int) p.at ("distType");
        auto curve = [type] (double u) {
            if (type == 1)
                return std::tanh (1.5 * u);
            // Reaches the limit at |u| = 0.5, since 0.5 · (1 + 1) = 1; below that it bends
            // upwards, 0.25 giving 0.375.
            if (type == 2)
                return juce::jlimit (-1.0, 1.0, u * (1 + 2 * std::abs (u)));
            return std::tanh (u);
        };
        for (size_t n = from; n < to; ++n)
        {
            const double xL = io[0][n], xR = io[1][n];
            double a = Gt * xL, b = Gt * xR;
            // One level for both channels, taken after the trim and before the compressor, so
            // compression and transient drive scale both sides by the same factor.
            const double l = std::max (std::abs (a), std::abs (b));
            Pf = 0.7 * Pf + 0.3 * l;
            Ps = 0.995 * Ps + 0.005 * l;
            // The fast follower leads on an attack and drops below the slow one in the decay, so t
            // turns from positive to negative. From silence, a first level of 0.5 gives Pf = 0.15
            // and Ps = 0.0025, and 8 · 0.1475 = 1.18 is held at 1.
            const double t = juce::jlimit (-1.0, 1.0, 8 * (Pf - Ps));
            if (p.at ("comp") >= 0.5f)
            {
                // Moves only while the compressor is on, so the envelope keeps its value while it
                // is off. A steady level of 0.5 divides both channels by 2.05.
                C = 0.98 * C + 0.02 * l;
                a /= 1 + 2.1 * C;
                b /= 1 + 2.1 * C;
            }
            double yL = curve (D * (1 + p.at ("transient") * t) * a), yR = curve (D * (1 + p.at ("transient") * t) * b);
            if (crunch > 0.001)
            {
                // With crunch 0.15 the clipped copy has a gain of 1.6, so 0.5 becomes 0.85 · 0.5 +
                // 0.15 · 0.8 = 0.545.
                yL = (1 - crunch) * yL + crunch * juce::jlimit (-1.0, 1.0, (1 + 4 * crunch) * yL);
                yR = (1 - crunch) * yR + crunch * juce::jlimit (-1.0, 1.0, (1 + 4 * crunch) * yR);
            }
            // The low-pass runs even at damp 0, where the blend below ignores it, so its state is
            // current when damp is raised between runs.
            dL = (1 - ad) * yL + ad * dL;
            dR = (1 - ad) * yR + ad * dR;
            yL = (1 - damp) * yL + damp * dL;
            yR = (1 - damp) * yR + damp * dR;
            if (boom > 0.001)
            {
                // While boom is off this whole branch is skipped, so B, i1 and i2 hold instead of
                // decaying. The resonator is driven by the shared level envelope, not by the
                // audio, so one w1 serves both channels.
                B = ab * B + (1 - ab) * l;
                const double w1 = (i1 + g * (B - i2)) / (1 + g * (g + k));
                const double w2 = i2 + g * w1;
                // Both outputs must be computed from the old integrator values before either
                // integrator is updated.
                i1 = modelGuard (2 * w1 - i1);
                i2 = modelGuard (2 * w2 - i2);
                yL += 2 * boom * modelGuard (w1);
                yR += 2 * boom * modelGuard (w1);
            }
            // The dry part is the input before trim, and the output gain touches only the wet
            // part.
            io[0][n] = (1 - mix) * xL + Go * mix * yL;
            io[1][n] = (1 - mix) * xR + Go * mix * yR;
        }
    }
};

/** Drum hits: decaying noise bursts with a low thump, every 6000 samples, alternating level
    (values rounded to float, as the device sees them). */
Signal hits (int frames)
{
    Signal s (2, std::vector<double> ((size_t) frames));
    juce::Random random (7);
    for (int i = 0; i < frames; ++i)
    {
        const int age = i % 6000;
        const double level = (i / 6000) % 2 == 0 ? 0.9 : 0.3;
        const double env = level * std::exp (-age / 900.0);
        for (int ch = 0; ch < 2; ++ch)
            s[(size_t) ch][(size_t) i] = (float) (env * (0.6 * std::sin (2 * M_PI * 70 * age / 48000.0) + 0.4 * (random.nextFloat() * 2 - 1)));
    }
    return s;
}
} // namespace

TEST (BuiltinDrumBuss, CurvesInClosedForm)
{
    struct Case { float u; int type; double y; };
    const Case cases[] = {
        { 0.3f, 0, std::tanh (0.3) }, { -2.0f, 0, std::tanh (-2.0) },
        { 0.3f, 1, std::tanh (0.45) }, { -1.0f, 1, std::tanh (-1.5) },
        { 0.25f, 2, 0.375 }, { 0.5f, 2, 1.0 }, { 0.7f, 2, 1.0 }, { -0.5f, 2, -1.0 }, { -3.0f, 2, -1.0 },
        { 0.3f, 5, std::tanh (0.3) }, // any other index is Soft
    };
    for (const auto& c : cases)
        EXPECT_NEAR (BuiltinDrumBussProcessor::curve (c.u, c.type), c.y, 1e-6) << c.u << " type " << c.type;
}

TEST (BuiltinDrumBuss, MatchesTheModel)
{
    struct Case { const char* what; Params changes; };
    const Case cases[] = {
        { "defaults", {} },
        { "Medium, hot trim, no compressor", { { "distType", 1 }, { "trim", 9 }, { "comp", 0 } } },
        { "Hard with full crunch and damping", { { "distType", 2 }, { "crunch", 1 }, { "damp", 1 }, { "drive", 0.8f } } },
        { "negative transient, no crunch, no damping", { { "transient", -1 }, { "crunch", 0 }, { "damp", 0 } } },
        { "boom at 45 Hz, long decay", { { "boom", 0.8f }, { "boomFreq", 45 }, { "decay", 1.5f } } },
        { "boom at 150 Hz, short decay, half mix, output gain", { { "boom", 1 }, { "boomFreq", 150 }, { "decay", 0.1f }, { "mix", 0.5f }, { "output", 6 } } },
    };
    for (const auto& c : cases)
    {
        const auto p = withChanges (drumDefaults(), c.changes);
        auto device = makeWith ("drum-buss", p);
        auto expected = hits (36000);
        // Copy the input first: the model overwrites expected in place.
        auto buffer = toBuffer (expected);
        run (*device, buffer, 200);
        DrumModel model;
        model.run (p, expected, 0, 36000);
        EXPECT_LT (maxDifference (buffer, expected), 1e-4) << c.what;
    }
}

TEST (BuiltinDrumBuss, BoomHoldsWhileOffAndIsTheSameOnBothChannels)
{
    // Boom on, then off for a loud stretch (its envelope and resonator hold), then on again
    // from the held values. The input is on the left only: the boom reaches the right alike.
    auto input = hits (36000);
    std::fill (input[1].begin(), input[1].end(), 0.0);
    auto buffer = toBuffer (input);
    auto expected = input;
    auto device = makeWith ("drum-buss", { { "boom", 0.9f } });
    DrumModel model;
    const float boomBySegment[3] = { 0.9f, 0.0f, 0.9f };
    for (int s = 0; s < 3; ++s)
    {
        const auto p = withChanges (drumDefaults(), { { "boom", boomBySegment[s] } });
        set (*device, "boom", boomBySegment[s]);
        // Refers to the samples of buffer without copying them, so the device writes its result
        // straight into the full-length signal compared at the end.
        juce::AudioBuffer<float> segment (buffer.getArrayOfWritePointers(), 2, s * 12000, 12000);
        run (*device, segment);
        model.run (p, expected, (size_t) s * 12000, (size_t) (s + 1) * 12000);
    }
    EXPECT_LT (maxDifference (buffer, expected), 1e-4);
    EXPECT_GT (rms (buffer, 1, 24000, 36000), 1e-4f) << "the boom on the right";
}

TEST (BuiltinDrumBuss, DryMixIsTheInputWhateverTheOutputGain)
{
    // With mix 0 the sum is 1 · x plus a wet part multiplied by zero, so the comparison can be
    // exact despite the extreme gains.
    auto device = makeWith ("drum-buss", { { "mix", 0 }, { "output", 24 }, { "boom", 1 }, { "trim", 24 } });
    const auto input = toBuffer (hits (12000));
    auto buffer = input;
    run (*device, buffer);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 12000; ++i)
            ASSERT_EQ (buffer.getSample (ch, i), input.getSample (ch, i));
}
