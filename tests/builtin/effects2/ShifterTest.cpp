// Shifter: "Freq", "Ring" and the delay blend against a double-precision model of their
// formulas; "Pitch" by the frequency it moves a sine to, measured from the output.

#include "builtin/effects2/BuiltinShifterProcessor.h"
#include "support/FrequencyProbe.h"
#include "tests/builtin/effects2/Effects2TestSupport.h"

using namespace builtintest;
using namespace effects2test;

namespace
{
/** "Freq" (mode 1) and "Ring" (mode 2) with the delay blend, from prepare on. */
Stereo shifterModel (const Reader& P, const Stereo& in, double sr)
{
    const int mode = (int) P ("mode");
    const double st = P ("coarse") + P ("fine") / 100, wide = P ("wide"), N = (int) (0.15 * sr) + 16;
    const double Dd = P ("delayTime") * 0.001 * sr;
    const double E = std::clamp (Dd, 1.0, N - 2), F = std::clamp ((1 + 0.1 * wide) * Dd, 1.0, N - 2);
    const double G = 1 + 8 * P ("drive"), fb = P ("delayFeedback"), mix = P ("mix");
    auto read = [&] (const std::vector<double>& h, size_t i, double d) {
        const size_t k = (size_t) d;
        const double f = d - (double) k;
        auto at = [&] (size_t back) { return back <= i ? h[i - back] : 0.0; };
        return (1 - f) * at (k) + f * at (k + 1);
    };
    float lfoPhase = 0, osc = 0; // the phases are single-precision state, as the device keeps them
    Stereo out = in;
    for (size_t i = 0; i < in[0].size(); ++i)
    {
        lfoPhase += (float) (P ("lfoRate") / sr);
        if (lfoPhase >= 1)
            lfoPhase -= 1;
        const double lfo = P ("lfoAmount") * std::sin (2 * M_PI * lfoPhase);
        const double xL = in[0][i], xR = in[1][i];
        double yL, yR;
        if (mode == 1)
        {
            osc += (float) (20 * st * (1 + lfo) / sr);
            osc = osc >= 1 ? osc - 1 : (osc < 0 ? osc + 1 : osc);
            yL = xL * std::cos (2 * M_PI * osc);
            yR = xR * std::cos (2 * M_PI * osc);
        }
        else
        {
            osc += (float) (25 * st / sr);
            osc = osc >= 1 ? osc - 1 : (osc < 0 ? osc + 1 : osc);
            const double phi = 2 * M_PI * osc;
            yL = std::tanh (G * (xL * std::cos (phi) - wide * xR * std::sin (phi)));
            yR = std::tanh (G * (xR * std::cos (phi) + wide * xL * std::sin (phi)));
        }
        if (P ("delayOn") >= 0.5)
        {
            yL = (1 - fb) * yL + fb * read (in[0], i, E);
            yR = (1 - fb) * yR + fb * read (in[1], i, F);
        }
        out[0][i] = (1 - mix) * xL + mix * yL;
        out[1][i] = (1 - mix) * xR + mix * yR;
    }
    return out;
}

Stereo sineStereo (double frequency, int frames, double rate = 48000)
{
    Stereo s (2, std::vector<double> ((size_t) frames));
    for (int i = 0; i < frames; ++i)
        s[0][(size_t) i] = s[1][(size_t) i] = (float) (0.5 * std::sin (2 * M_PI * frequency * i / rate));
    return s;
}

std::vector<double> tail (const std::vector<double>& x, size_t from) { return { x.begin() + (long) from, x.end() }; }
} // namespace

TEST (BuiltinShifter, KindsCreateTheirClass)
{
    for (const char* kind : { "shifter", "frequency-shifter" })
        EXPECT_NE (dynamic_cast<BuiltinShifterProcessor*> (createBuiltinEffect (kind).get()), nullptr) << kind;
    EXPECT_EQ (BuiltinShifterProcessor::historyLength (48000.0), 7216);
}

TEST (BuiltinShifter, FreqRingAndDelayMatchTheirModel)
{
    const auto input = asFloat (noise (12000, 0.7));
    const Params cases[] = {
        { { "mode", 1 }, { "coarse", 24 } },                                   // 480 Hz modulation
        { { "mode", 1 }, { "coarse", -7 }, { "fine", 30 }, { "lfoAmount", 1 }, { "lfoRate", 20 } },
        { { "mode", 2 }, { "coarse", 5 }, { "wide", 1 }, { "drive", 0.5f } },  // the pair rotated before the drive
        { { "mode", 2 }, { "coarse", -12 }, { "wide", 0 }, { "mix", 0.5f } },  // no cross term
        { { "mode", 2 }, { "coarse", 0 }, { "drive", 1 } },                    // tanh(9x) on each channel
        { { "mode", 1 }, { "delayOn", 1 }, { "delayFeedback", 0.95f }, { "delayTime", 33.3f }, { "wide", 0.5f } },
        { { "mode", 1 }, { "delayOn", 1 }, { "delayTime", 500 }, { "wide", 1 } }, // held to N - 2 = 7214 samples
    };
    for (const auto& p : cases)
    {
        auto device = makeWith ("shifter", p);
        EXPECT_LT (maxDifference (process (*device, input, 111), shifterModel (readerOf (*device), input, 48000)), 2e-4);
    }

    // "Freq" at no interval and no LFO holds its phase at 0: the input passes.
    auto still = makeWith ("shifter", { { "mode", 1 } });
    EXPECT_EQ (maxDifference (process (*still, input), input), 0.0);
}

TEST (BuiltinShifter, PitchModeMovesASineByTheInterval)
{
    // Each splice jumps by the whole periods that best match the waveform, so a tone comes out at
    // ratio·f whether or not the window holds a whole number of its cycles: 440 Hz at +12 came
    // out at 890 Hz when every jump was one window (17.6 cycles), with almost nothing at 880.
    struct Case { float coarse, fine, wide, window; double f; };
    const Case cases[] = { { 12, 0, 0, 0.5f, 440 },   { -12, 0, 0, 0.5f, 440 }, { 7, 0, 0, 0.5f, 261.63 },
                           { -5, 50, 0, 0.2f, 311.1 }, { 24, 0, 0, 0.5f, 440 },  { -24, 0, 0, 1, 987.8 },
                           { 3, 0, 1, 0.5f, 440 },     { -2, 0, 0.4f, 0, 1234 }, { 12, 0, 0, 1, 97 },
                           { 5, 0, 0, 0.5f, 450 } };
    for (const auto& c : cases)
    {
        auto device = makeWith ("shifter", { { "coarse", c.coarse }, { "fine", c.fine }, { "wide", c.wide }, { "window", c.window } });
        const auto out = process (*device, sineStereo (c.f, 48000));
        const double ratio = std::exp2 ((c.coarse + c.fine / 100.0) / 12.0);
        // The right read runs 1 + 0.15·wide times faster than the left.
        const double ratios[2] { ratio, ratio * (1 + 0.15 * c.wide) };
        for (int ch = 0; ch < 2; ++ch)
        {
            const double target = c.f * ratios[ch];
            const auto settled = tail (out[(size_t) ch], 24000);
            const double found = peakNear (settled, target, 48000, 150);
            EXPECT_NEAR (centsBetween (found, target), 0.0, 5.0) << c.coarse << " st " << c.fine << " cents at " << c.f << " Hz, channel " << ch;
            // The energy has moved: little is left at the input's own frequency, and the line at
            // the target holds most of what comes out.
            if (std::abs (c.coarse) >= 5)
                EXPECT_LT (magnitudeAt (settled, c.f, 48000), 0.05 * magnitudeAt (settled, found, 48000)) << c.coarse;
            // The splices join matching waveforms: the level holds within 0.5 dB of the input's
            // in every 10 ms, with no dip where a fade passes.
            for (size_t from = 0; from + 480 <= settled.size(); from += 480)
            {
                double energy = 0;
                for (size_t i = from; i < from + 480; ++i)
                    energy += settled[i] * settled[i];
                const double dB = 20 * std::log10 (std::sqrt (energy / 480) / (0.5 / std::sqrt (2.0)));
                ASSERT_NEAR (dB, 0.0, 0.5) << c.coarse << " st at " << c.f << " Hz, channel " << ch << ", from " << from;
            }
        }
    }
}

TEST (BuiltinShifter, PitchModeAtUnityIsAHalfWindowDelay)
{
    for (float window : { 0.0f, 0.5f, 1.0f })
    {
        auto device = makeWith ("shifter", { { "window", window } });
        const auto input = asFloat (noise (8192, 0.8));
        const auto out = process (*device, input);
        const double W = (0.01 + 0.04 * (0.5 + 0.5 * window)) * 48000;
        const size_t delay = (size_t) (1 + W / 2);
        double worst = 0;
        for (size_t i = 0; i < input[0].size(); ++i)
            worst = std::max (worst, std::abs (out[0][i] - (i >= delay ? input[0][i - delay] : 0.0)));
        EXPECT_LT (worst, 1e-6) << window;
    }
}

TEST (BuiltinShifter, PassesUnpreparedAndReleased)
{
    auto device = createBuiltinEffect ("shifter");
    set (*device, "mode", 2);
    set (*device, "drive", 1);
    const auto input = asFloat (noise (512, 0.9));
    EXPECT_EQ (maxDifference (process (*device, input), input), 0.0) << "before prepareToPlay";
    device->prepareToPlay (48000.0, 512);
    EXPECT_GT (maxDifference (process (*device, input), input), 0.01);
    device->releaseResources();
    EXPECT_EQ (maxDifference (process (*device, input), input), 0.0) << "after releaseResources";
}
