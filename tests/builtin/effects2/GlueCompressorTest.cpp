// Glue Compressor: its gain law's worked numbers, and its detector, envelope, release stretch,
// make-up, soft clip and mix against a double-precision model, on the main input and a sidechain.

#include "support/DynamicsTestSupport.h"

using namespace builtintest;

namespace
{
// The base set that withChanges overlays for the model tests. glueModel reads its parameters with
// p.at, which throws on a missing id, so an id the model needs must have an entry here.
Params glueDefaults()
{
    // attack is an index into glueModel's table, so 3 stands for 1 ms, while release is in
    // seconds.
    return { { "threshold", -12 }, { "range", 20 }, { "attack", 3 }, { "release", 0.4f }, { "makeup", 0 },
             { "mix", 1 }, { "softClip", 0 }, { "autoRelease", 1 }, { "sidechainOn", 0 }, { "sideListen", 0 },
             { "scHpf", 150 }, { "scEqOn", 0 }, { "scEqFreq", 200 }, { "scEqGain", 0 } };
}

/** The Glue Compressor in double precision. `side` feeds the detector when given and on; a mono
    main signal (`mono`) uses in[0] for both detector channels unless the sidechain does. */
void glueModel (const Params& p, Signal& io, const Signal* side, double sr, bool mono = false)
{
    const double attackMs[7] = { 0.01, 0.1, 0.3, 1, 3, 10, 30 };
    DetectorModel det;
    det.setUp (p, sr);
    // One-pole smoothing: 1 ms at 48 kHz is 48 samples, which gives exp(-1/48) = 0.979 kept per
    // sample.
    const double aAtt = std::exp (-1.0 / (attackMs[(int) p.at ("attack")] * 0.001 * sr));
    // F is the lowest gain the range allows: 20 dB gives 0.1, and 0 dB gives 1, which leaves no
    // reduction at all.
    const double T = std::pow (10.0, p.at ("threshold") / 20), F = std::pow (10.0, -p.at ("range") / 20);
    const double M = std::pow (10.0, p.at ("makeup") / 20), mix = p.at ("mix");
    const bool autoRelease = p.at ("autoRelease") >= 0.5f;
    const bool fromSide = side != nullptr && p.at ("sidechainOn") >= 0.5f;
    double E = 0;
    for (size_t n = 0; n < io[0].size(); ++n)
    {
        // Both inputs are copied first because io is overwritten in place and the dry part of the
        // mix still needs them.
        const double xL = io[0][n], xR = mono ? xL : io[1][n];
        const double dl = det.run (fromSide ? (*side)[0][n] : xL, 0);
        const double dr = det.run (fromSide ? (*side)[1][n] : xR, 1);
        if (p.at ("sideListen") >= 0.5f)
        {
            io[0][n] = dl;
            io[1][n] = dr;
            continue;
        }
        // One envelope follows the louder channel, so left and right get the same gain.
        const double d = std::max (std::abs (dl), std::abs (dr));
        if (d > E)
            E = aAtt * E + (1 - aAtt) * d;
        else
        {
            double t = p.at ("release");
            if (autoRelease)
            {
                // The stretch follows the envelope's excess as it stood before this sample: 0.4 at
                // or below T, 1.2 at 1.5 T, and 2 from 2 T up. A release of 0.4 s therefore runs
                // between 0.16 s and 0.8 s, and aRel has to be worked out again per sample.
                const double r = (E - T) / T;
                t *= r < 0 ? 0.4 : 0.4 + 1.6 * std::min (r, 1.0);
            }
            const double aRel = std::exp (-1 / (t * sr));
            E = aRel * E + (1 - aRel) * d;
        }
        // At E = 4 T the power law gives 4^-0.35 = 0.616, or -4.2 dB. Taking the larger of that
        // and F stops the reduction at the range.
        const double g = E > T ? std::max (std::pow (E / T, -0.35), F) : 1.0;
        double yL = xL * M * g, yR = xR * M * g;
        if (p.at ("softClip") >= 0.5f)
        {
            // The clip sees the signal after gain and make-up. It bounds the wet signal to 1 in
            // magnitude, but it also raises quiet signals by 1.2, about 1.6 dB, so it is not
            // neutral at low level.
            yL = std::tanh (1.2 * yL);
            yR = std::tanh (1.2 * yR);
        }
        io[0][n] = (1 - mix) * xL + mix * yL;
        io[1][n] = (1 - mix) * xR + mix * yR;
    }
}

double dbOf (double ratio) { return 20 * std::log10 (ratio); }
} // namespace

TEST (BuiltinGlueCompressor, SteadyGainReductionOfAFullScaleSine)
{
    // A 0 dBFS 1 kHz sine, threshold -12 dB: the envelope settles near the peak (0.989 after the
    // 150 Hz detector high-pass), so the reduction is 0.35 of the 12 dB excess, less 0.03 dB;
    // the range caps it; range 0 leaves unity.
    struct Case { float range, expectedDb, tolerance; };
    for (const auto& c : { Case { 20, -4.17f, 0.1f }, Case { 3, -3.0f, 0.01f }, Case { 0, 0.0f, 1e-4f } })
    {
        auto device = makeWith ("glue", { { "range", c.range } });
        auto buffer = sine (1000, 1.0f, 96000);
        run (*device, buffer);
        // Only the second half is measured, once the envelope has settled. Dividing by sqrt(0.5),
        // the RMS of a full-scale sine, makes 0 dB mean unity gain.
        EXPECT_NEAR (dbOf (rms (buffer, 0, 48000, 96000) / std::sqrt (0.5)), c.expectedDb, c.tolerance) << "range " << c.range;
    }
}

TEST (BuiltinGlueCompressor, MatchesTheModel)
{
    struct Case { const char* what; Params changes; bool sidechain; };
    const Case cases[] = {
        { "defaults", {}, false },
        { "fastest attack, fixed release, deep threshold", { { "attack", 0 }, { "autoRelease", 0 }, { "threshold", -30 }, { "release", 0.1f } }, false },
        { "slowest attack, long stretched release", { { "attack", 6 }, { "release", 1.2f }, { "threshold", -20 } }, false },
        { "range floor at 3 dB", { { "range", 3 }, { "threshold", -40 } }, false },
        { "make-up, soft clip and half mix", { { "makeup", 12 }, { "softClip", 1 }, { "mix", 0.5f } }, false },
        { "detector EQ and a higher high-pass", { { "scEqOn", 1 }, { "scEqGain", 12 }, { "scEqFreq", 900 }, { "scHpf", 400 } }, false },
        { "side listen", { { "sideListen", 1 }, { "scEqOn", 1 }, { "scEqGain", -6 } }, false },
        { "sidechain drives the detector", { { "sidechainOn", 1 }, { "threshold", -30 } }, true },
        { "sidechain bus present but off", { { "sidechainOn", 0 }, { "threshold", -30 } }, true },
        { "side listen hears the sidechain", { { "sidechainOn", 1 }, { "sideListen", 1 } }, true },
    };
    for (const auto& c : cases)
    {
        const auto p = withChanges (glueDefaults(), c.changes);
        auto in = program (36000, 5);
        auto side = program (36000, 11);
        std::reverse (side[0].begin(), side[0].end());
        // The device has to run before the model, which replaces the contents of in with the
        // expected output.
        const auto buffer = runDynamics ("glue", p, in, c.sidechain ? &side : nullptr, 256);
        glueModel (p, in, c.sidechain ? &side : nullptr, 48000);
        EXPECT_LT (maxDifference (buffer, in), 1e-4) << c.what;
    }
}

TEST (BuiltinGlueCompressor, MonoMainWithAStereoSidechainWritesChannelZeroOnly)
{
    const auto p = withChanges (glueDefaults(), { { "sidechainOn", 1 }, { "threshold", -30 } });
    auto in = program (24000, 2);
    auto side = program (24000, 8);
    std::reverse (side[1].begin(), side[1].end()); // the two sidechain channels differ
    const auto buffer = runDynamics ("glue", p, in, &side, 512, true);
    // One main channel and two sidechain channels share the buffer, so the left sidechain sits at
    // index 1.
    ASSERT_EQ (buffer.getNumChannels(), 3);
    auto expected = in;
    // With mono set the model still fills expected[1], but from the left input; only channel 0
    // means anything below.
    glueModel (p, expected, &side, 48000, true);
    double worst = 0;
    for (int i = 0; i < 24000; ++i)
    {
        worst = std::max (worst, std::abs (buffer.getSample (0, i) - expected[0][(size_t) i]));
        ASSERT_EQ (buffer.getSample (1, i), (float) side[0][(size_t) i]) << "the sidechain is not written, " << i;
    }
    EXPECT_LT (worst, 1e-4);
}

TEST (BuiltinGlueCompressor, DryMixIsExactAndARestoredAttackRoundsToTheNearerStep)
{
    // Make-up, clip and deep compression are all set strongly, so the smallest share of the wet
    // path would break the exact comparison.
    auto dryOnly = makeWith ("glue", { { "mix", 0 }, { "makeup", 20 }, { "softClip", 1 }, { "threshold", -40 } });
    const auto input = toBuffer (program (12000, 4));
    auto buffer = input;
    run (*dryOnly, buffer);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 12000; ++i)
            ASSERT_EQ (buffer.getSample (ch, i), input.getSample (ch, i));

    // A normalised attack of 1.4 steps plays as step 1 (0.1 ms), 1.6 as step 2 (0.3 ms).
    for (const auto& [between, step] : { std::pair { 1.4f, 1.0f }, std::pair { 1.6f, 2.0f } })
    {
        auto restored = makeWith ("glue", { { "threshold", -30 } });
        // The host-side value runs from 0 to 1 over the steps 0 to 6, so dividing by 6 places it
        // between two steps, which a plain step value could not do.
        param (*restored, "attack")->setValueNotifyingHost (between / 6.0f);
        auto reference = makeWith ("glue", { { "threshold", -30 }, { "attack", step } });
        auto a = input, b = input;
        run (*restored, a);
        run (*reference, b);
        // Equality can be exact because both devices should use the same attack coefficient on the
        // same input. The -30 dB threshold keeps the compressor working, so that a different step
        // would show.
        for (int i = 0; i < 12000; ++i)
            ASSERT_EQ (a.getSample (0, i), b.getSample (0, i)) << between;
    }
}
