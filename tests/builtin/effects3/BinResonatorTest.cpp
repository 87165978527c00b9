// Spectral Resonator: every unison voice rings at the pitch it is tuned to; the whole device
// against a double-precision model (harmonics, damping, pinning, unison, the four modulators and
// their random draws); the dry paths; and the random sequence across prepare and reset.

#include "builtin/effects3/BuiltinBinResonatorProcessor.h"
#include "support/BuiltinTestSupport.h"
#include "support/LcgModel.h"
#include "../effects2/Effects2TestSupport.h"

using namespace builtintest;
using effects2test::peakOf;
using effects2test::Stereo;

namespace
{
constexpr double sr = 48000.0;

/** |DFT| of a signal at f. */
double magnitudeAt (const std::vector<double>& s, double f)
{
    double re = 0, im = 0;
    for (size_t i = 0; i < s.size(); ++i)
    {
        re += s[i] * std::cos (2 * M_PI * f * (double) i / sr);
        im -= s[i] * std::sin (2 * M_PI * f * (double) i / sr);
    }
    return std::hypot (re, im);
}

/** The device from its description, in double precision, with one resonator state per unison
    voice. The phases and the wander value are floats there and stay floats here. Each resonator
    is the two-pole y = x + 2r·cos ω·y1 − r²·y2 held as a rotating phasor v ← r·e^{jω}·v + x read
    as y = Re v + cot ω · Im v: the same response at a fixed pitch, and what the device runs
    while its pitch moves. */
Stereo model (const Stereo& in, const effects2test::Reader& p)
{
    constexpr int kHarm[] { 4, 8, 12, 16 };
    const int h = kHarm[(int) p ("harmonics")], u = (int) p ("unison"), v = u + 1;
    const double f0 = p ("pitch") * std::pow (2.0, p ("shift") / 12.0), rMax = 0.88 + 0.11 * p ("decay");
    const double k = std::max (h, 2) - 1, dd = 0.04 * p ("uniAmt"), dm = 0.08 * p ("pchMod");
    const double norm = 1.0 / std::sqrt ((double) (h * v)), mix = p ("mix"), send = p ("inputSend");
    const int mode = (int) p ("modMode");
    const float modStep = (float) p ("modRate") / (float) sr, wanderStep = 0.001f * (float) p ("modRate");
    const float twoPi = (float) (2 * M_PI);
    float modPhase = 0, wander = 0, unisonPhase[16] {};
    double re[2][16][4] {}, im[2][16][4] {};
    LcgModel lcg;

    Stereo out (2, std::vector<double> (in[0].size()));
    for (size_t i = 0; i < in[0].size(); ++i)
    {
        modPhase += modStep;
        if (modPhase >= 1.0f)
            modPhase -= 1.0f;
        wander = std::clamp (wander + (float) (2 * lcg.uniform() - 1) * wanderStep, -1.0f, 1.0f);
        double mod = 0;
        if (mode == 1)
            mod = std::sin (2 * M_PI * modPhase);
        else if (mode == 2)
            mod = wander;
        else if (mode == 3)
        {
            const double u2 = lcg.uniform();
            mod = modPhase < 0.5f ? u2 : -u2;
        }
        double sum[2] {};
        for (int j = 0; j < h; ++j)
        {
            const double r = rMax * std::clamp (1 - p ("hfDamp") * (j / k) - p ("lfDamp") * (1 - j / k), 0.5, 0.999);
            for (int voice = 0; voice < v; ++voice)
            {
                unisonPhase[j] += (float) (voice + 1) * 0.0001f;
                if (unisonPhase[j] > twoPi)
                    unisonPhase[j] -= twoPi;
                const double t = u >= 1 ? dd * ((double) voice / u - 0.5) : 0.0;
                const double f = f0 * (j + 1) * p ("stretch") * std::pow (2.0, t + 0.5 * dd * std::sin (unisonPhase[j]) + mod * dm);
                const double w = f < 20 ? 2 * M_PI * 20 / sr : 2 * M_PI * std::min (f, 0.45 * sr) / sr;
                for (int ch = 0; ch < 2; ++ch)
                {
                    const double r0 = re[ch][j][voice], i0 = im[ch][j][voice];
                    re[ch][j][voice] = r * std::cos (w) * r0 - r * std::sin (w) * i0 + in[(size_t) ch][i] * send;
                    im[ch][j][voice] = r * std::sin (w) * r0 + r * std::cos (w) * i0;
                    const double y = re[ch][j][voice] + im[ch][j][voice] * std::cos (w) / std::sin (w);
                    sum[ch] += (1 - r) / (1 + 0.2 * j + 0.1 * voice) * y;
                }
            }
        }
        for (int ch = 0; ch < 2; ++ch)
            out[(size_t) ch][i] = in[(size_t) ch][i] * (1 - mix) + norm * sum[ch] * mix;
    }
    return out;
}
} // namespace

TEST (SpectralResonator, EveryUnisonVoiceRingsAtThePitchItIsTunedTo)
{
    // Without detune, the four voices of a harmonic are one pitch. One state shared between them
    // ran its recursion once per voice each sample: the fundamental came out near 2, 3 and 4
    // times the pitch. The impulse response's strongest frequency between 1 and 3 kHz is the
    // 2 kHz fundamental for every voice count.
    for (int unison = 0; unison < 4; ++unison)
    {
        auto device = makeWith ("spectral-resonator", { { "pitch", 2000 }, { "harmonics", 0 }, { "unison", (float) unison },
                                                         { "uniAmt", 0 }, { "decay", 1 }, { "hfDamp", 0 }, { "lfDamp", 0 }, { "mix", 1 } });
        const auto out = effects2test::process (*device, effects2test::impulse (9600));
        double best = 0, bestHz = 0;
        for (double f = 1000; f <= 3000; f += 2)
            if (const double m = magnitudeAt (out[0], f); m > best)
            {
                best = m;
                bestHz = f;
            }
        // A pole radius of 0.989 leaves the peak of a 2 kHz two-pole within a few hertz of it.
        EXPECT_NEAR (bestHz, 2000.0, 20.0) << "unison " << unison + 1;
    }
}

TEST (SpectralResonator, MatchesADoublePrecisionModelAcrossHarmonicsUnisonAndModulators)
{
    const Params cases[] = {
        {},
        { { "decay", 1 }, { "hfDamp", 0 }, { "lfDamp", 0 }, { "mix", 1 } },                    // R = 0.99·0.999
        { { "hfDamp", 1 }, { "lfDamp", 1 }, { "harmonics", 1 } },                              // d floored at 0.5
        { { "pitch", 2000 }, { "shift", 24 }, { "stretch", 2 }, { "decay", 0.9f } },          // pinned at 0.45·sr
        { { "pitch", 20 }, { "shift", -24 }, { "stretch", 0.5f }, { "harmonics", 2 } },      // below 20 Hz
        { { "unison", 3 }, { "uniAmt", 1 }, { "modMode", 1 }, { "modRate", 20 }, { "pchMod", 1 } },
        { { "unison", 1 }, { "modMode", 2 }, { "modRate", 20 }, { "pchMod", 1 }, { "decay", 0.95f } },
        { { "unison", 2 }, { "uniAmt", 0.5f }, { "modMode", 3 }, { "modRate", 7 }, { "inputSend", 0.5f }, { "mix", 0.8f } },
        { { "unison", 2 }, { "uniAmt", 0 }, { "modMode", 2 }, { "pchMod", 0 }, { "decay", 1 } },                // pitches held
        // The fastest, deepest chorus on long-ringing high harmonics, some pinned at 0.45·sr:
        // where a pole's angle between the exact ones at the ends of a run shows most.
        { { "pitch", 1500 }, { "unison", 3 }, { "uniAmt", 1 }, { "modMode", 1 }, { "modRate", 20 }, { "pchMod", 1 },
          { "decay", 1 }, { "hfDamp", 0 }, { "lfDamp", 0 }, { "mix", 1 } },
    };
    const auto input = effects2test::asFloat (burst (12000, 4800));
    for (const auto& settings : cases)
        for (int block : { 1, 100, 512 }) // 100: runs cut short at the end of each block
        {
            auto device = makeWith ("spectral-resonator", settings);
            const auto out = effects2test::process (*device, input, block);
            const auto expected = model (input, effects2test::readerOf (*device));
            EXPECT_LT (effects2test::maxDifference (out, expected), 1e-3 * std::max (1.0, peakOf (expected)))
                << "block " << block << " case " << (&settings - cases) << ": " << effects2test::maxDifference (out, expected) << " of " << peakOf (expected);
        }
}

TEST (SpectralResonator, DryPathsAreExact)
{
    const auto input = effects2test::asFloat (effects2test::noise (4000));
    // mix 0: the input itself; inputSend 0 from rest: the dry share only.
    auto dry = makeWith ("spectral-resonator", { { "mix", 0 }, { "decay", 1 } });
    EXPECT_EQ (effects2test::maxDifference (effects2test::process (*dry, input), input), 0.0);
    auto unfed = makeWith ("spectral-resonator", { { "inputSend", 0 }, { "mix", 0.25f } });
    auto scaled = input;
    for (auto& ch : scaled)
        for (auto& x : ch)
            x = (float) (x * (1.0f - 0.25f));
    EXPECT_EQ (effects2test::maxDifference (effects2test::process (*unfed, input), scaled), 0.0);
}

TEST (SpectralResonator, PrepareAndResetBothStartTheRandomSequenceAgain)
{
    // "Granular" draws every sample: what follows a preparation or a reset repeats what followed
    // the first preparation (the sequence once ran on through prepareToPlay).
    auto device = makeWith ("spectral-resonator", { { "modMode", 3 }, { "pchMod", 1 }, { "mix", 1 } });
    const auto input = effects2test::asFloat (burst (2048, 2048));
    const auto first = effects2test::process (*device, input);
    EXPECT_GT (effects2test::maxDifference (effects2test::process (*device, input), first), 1e-4);
    device->prepareToPlay (sr, 512);
    EXPECT_EQ (effects2test::maxDifference (effects2test::process (*device, input), first), 0.0);
    device->reset();
    EXPECT_EQ (effects2test::maxDifference (effects2test::process (*device, input), first), 0.0);
}
