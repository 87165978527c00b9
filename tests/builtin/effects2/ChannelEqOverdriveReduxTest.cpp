// Channel EQ, Overdrive and Redux against double-precision models of their formulas, with the
// edge cases their behaviour is defined by.

#include "builtin/effects2/BuiltinChannelEqProcessor.h"
#include "builtin/effects2/BuiltinOverdriveProcessor.h"
#include "builtin/effects2/BuiltinReduxProcessor.h"
#include "support/CookbookModel.h"
#include "support/LcgModel.h"
#include "tests/builtin/effects2/Effects2TestSupport.h"

using namespace builtintest;
using namespace effects2test;

namespace
{
// Checks three effects by running noise through each device and through a double-precision model
// of its formulas, then bounding the largest difference. Each model takes its settings from a
// reader of the device's parameters, so the device must be configured before the model runs. The
// models start from cleared memories on each call and therefore match only a newly made device.
// Redux also depends on a random generator, whose draws have to occur in the same order on both
// sides. Further tests cover exact dry passage, one-bit output and mono or three-channel buffers.
Stereo channelEqModel (const Reader& P, const Stereo& in, double sr)
{
    const double aHp = onePole (80.0, sr);
    const double low = P ("low"), mid = P ("mid");
    const double gLow = dbGain (low), gHigh = dbGain (P ("high")), gOut = dbGain (P ("output"));
    // The split frequency rises with the size of the low gain, whether boost or cut: +12 gives 216
    // Hz and -15 gives 240 Hz.
    const double aS = onePole (120.0 + 8.0 * std::abs (low), sr);
    const Section peak = cookbook (Form::peak, P ("midFreq"), 0.5 + 0.08 * std::abs (mid), mid, sr);
    Stereo out = in;
    for (size_t ch = 0; ch < 2; ++ch)
    {
        double h = 0, l = 0;
        // Copying the section for each channel gives the right channel clean memories instead of
        // those left by the left channel.
        Section band = peak;
        for (auto& x : out[ch])
        {
            double v = x;
            if (P ("hpOn") >= 0.5)
            {
                h = aHp * h + (1 - aHp) * v;
                v -= h;
            }
            l = aS * l + (1 - aS) * v;
            // l and v - l add up to v, so with both gains at 1 the split returns its input.
            const double y = gLow * l + gHigh * (v - l);
            x = gOut * band.run (y);
        }
    }
    return out;
}

// Tests for finite values first because std::clamp would pass a NaN straight through. NaN and
// infinity become 0.
double guard (double v) { return std::isfinite (v) ? std::clamp (v, -8.0, 8.0) : 0.0; }

Stereo overdriveModel (const Reader& P, const Stereo& in, double sr)
{
    // Tone scales the centre from half to one and a half times its setting, and the result is then
    // held to 80 to 8000 Hz. For example, 8000 Hz with tone 1 gives 12000, held to 8000.
    double fc = P ("filterFreq") * (0.5 + P ("tone"));
    fc = fc < 80.0 ? 80.0 : std::min (fc, 8000.0);
    const double g = std::tan (M_PI * fc / sr);
    const double width = P ("filterWidth");
    // Damping is the inverse of the width: 0.25 gives 4 and 16 gives 0.0625, which resonates
    // strongly. The branch below 0.2 meets the curve at 5 and avoids dividing by zero.
    const double k = width < 0.2 ? 5.0 : 1.0 / std::min (width, 20.0);
    const double D = 1.0 + g * (g + k), G = 1.0 + 30.0 * P ("drive"), mix = P ("mix");
    double e = 0, lp[2] {}, bp[2] {};
    Stereo out = in;
    for (size_t i = 0; i < in[0].size(); ++i)
    {
        // One follower takes the louder channel and serves both, so left and right get the same
        // drive reduction. It moves once per frame, before either channel is processed.
        e = 0.99 * e + 0.01 * std::max (std::abs (in[0][i]), std::abs (in[1][i]));
        const double r = 1.0 / (1.0 + 4.0 * P ("dynamics") * e);
        for (size_t ch = 0; ch < 2; ++ch)
        {
            const double x = in[ch][i];
            // Dividing by D solves the filter's feedback within the same sample. Both b and l must
            // be computed from the old memories before the next two lines replace them.
            const double b = (bp[ch] + g * (x - lp[ch])) / D;
            const double l = lp[ch] + g * b;
            lp[ch] = guard (2 * l - lp[ch]);
            bp[ch] = guard (2 * b - bp[ch]);
            out[ch][i] = (1 - mix) * x + mix * std::tanh (G * guard (b) * r);
        }
    }
    return out;
}

/** Redux, drawing from `rng` as the device draws from its generator. */
Stereo reduxModel (const Reader& P, const Stereo& in, double sr, LcgModel& rng)
{
    // The count need not be whole: 1 bit gives 1 step and 16 bits give 65535, but 3.7 bits give
    // about 12.0, slightly under twelve.
    const double steps = std::pow (2.0, P ("bits")) - 1.0;
    const int H = std::max (1, (int) std::round (P ("downsample")));
    const double aPf = onePole (6000.0, sr), s = P ("shape"), p = 1 + 4 * s, q = 1 + 2 * s, mix = P ("mix");
    const bool jitter = P ("jitter") >= 0.5, shift = P ("dcShift") >= 0.5, post = P ("postFilter") >= 0.5;
    double held[2] {}, f[2] {};
    int hold = 0;
    Stereo out = in;
    for (size_t i = 0; i < in[0].size(); ++i)
    {
        // With jitter on, this draws on each frame, even when the value goes unused because a hold
        // is running. Drawing only when a new hold starts would shift the later random numbers.
        // The lower limit of 1 matters when H is 1.
        const int candidate = jitter ? std::max (1, H - 1 + rng.below (3)) : H;
        // A hold of 3 counts down to 2, then 1, and the fourth frame samples again, so each value
        // lasts three frames. The initial 0 makes the first frame sample.
        if (hold >= 2)
            --hold;
        else
        {
            for (size_t ch = 0; ch < 2; ++ch)
            {
                double v = std::clamp (in[ch][i], -1.0, 1.0);
                // The offset comes after the clip, so v can pass full scale by up to 0.04. The
                // left channel draws before the right, after any jitter draw.
                if (shift)
                    v += (rng.uniform() - 0.5) * 0.08;
                const double stepped = std::round (v * steps) / steps;
                held[ch] = (1 - s) * stepped + s * std::tanh (v * p) / q;
            }
            hold = candidate;
        }
        for (size_t ch = 0; ch < 2; ++ch)
        {
            double wet = held[ch];
            // The filter advances on each frame, including held ones, so it smooths the jumps
            // between held values.
            if (post)
                wet = f[ch] = aPf * f[ch] + (1 - aPf) * held[ch];
            out[ch][i] = (1 - mix) * in[ch][i] + mix * wet;
        }
    }
    return out;
}
} // namespace

TEST (BuiltinChannelEqOverdriveRedux, KindsCreateTheirClasses)
{
    EXPECT_NE (dynamic_cast<BuiltinChannelEqProcessor*> (createBuiltinEffect ("channel-eq").get()), nullptr);
    EXPECT_NE (dynamic_cast<BuiltinChannelEqProcessor*> (createBuiltinEffect ("channeleq").get()), nullptr);
    EXPECT_NE (dynamic_cast<BuiltinOverdriveProcessor*> (createBuiltinEffect ("overdrive").get()), nullptr);
    EXPECT_NE (dynamic_cast<BuiltinReduxProcessor*> (createBuiltinEffect ("redux").get()), nullptr);
}

TEST (BuiltinChannelEq, MatchesItsModel)
{
    struct Case { Params p; double rate; };
    const Case cases[] = {
        { {}, 48000 },
        { { { "low", 12 }, { "mid", 6 }, { "midFreq", 2500 }, { "high", -9 }, { "output", -6 } }, 48000 },
        { { { "hpOn", 0 }, { "low", -15 }, { "mid", -15 }, { "midFreq", 200 }, { "high", 15 } }, 44100 },
        { { { "mid", 9 }, { "midFreq", 5000 } }, 8000 }, // the centre is held at 0.45 of the rate: 3600 Hz
        { { { "mid", 15 }, { "midFreq", 5000 }, { "output", 24 } }, 96000 },
    };
    const auto input = asFloat (noise (4096));
    for (const auto& c : cases)
    {
        auto device = make ("channel-eq", c.rate);
        for (const auto& [id, v] : c.p)
            set (*device, id, v);
        const auto expected = channelEqModel (readerOf (*device), input, c.rate);
        // The tolerance follows the output gain, since that gain scales any error too: about 8e-4
        // at -6 dB and 2.5e-2 at +24 dB. Blocks of 333 do not divide 4096, so the last one has
        // only 100 frames.
        EXPECT_LT (maxDifference (process (*device, input, 333), expected), 2e-4 * dbGain (readerOf (*device) ("output")) * 8)
            << "rate " << c.rate;
    }

    // Flat with the high-pass out: the split recombines and the peaking band is the identity.
    auto flat = makeWith ("channel-eq", { { "hpOn", 0 } });
    EXPECT_LT (maxDifference (process (*flat, input), input), 1e-6);
}

TEST (BuiltinOverdrive, MatchesItsModelAndKeepsItsMemoriesGuarded)
{
    const Params cases[] = {
        {},
        { { "drive", 1 }, { "tone", 0 }, { "filterFreq", 200 }, { "filterWidth", 0.25f } },
        { { "drive", 0.2f }, { "tone", 1 }, { "filterFreq", 8000 }, { "dynamics", 1 }, { "mix", 0.3f } },
        // A resonant band fed far over full scale: the memories hit the ±8 guard.
        { { "filterWidth", 16 }, { "filterFreq", 1000 }, { "dynamics", 0 } },
    };
    for (const auto& p : cases)
        for (double level : { 0.8, 16.0 })
        {
            auto device = makeWith ("overdrive", p);
            const auto input = asFloat (noise (4096, level));
            const auto expected = overdriveModel (readerOf (*device), input, 48000);
            EXPECT_LT (maxDifference (process (*device, input, 100), expected), 2e-3 + 1e-4 * level) << "level " << level;
        }

    // Mix 0 passes the input exactly while the filter and follower keep running.
    auto dry = makeWith ("overdrive", { { "mix", 0 } });
    const auto input = asFloat (noise (2048, 4.0));
    EXPECT_EQ (maxDifference (process (*dry, input), input), 0.0);
}

TEST (BuiltinRedux, MatchesItsModelWithTheGeneratorsDraws)
{
    const Params cases[] = {
        {},
        { { "downsample", 1 }, { "bits", 16 }, { "shape", 0 }, { "postFilter", 0 } }, // clip, then 65535 steps
        { { "bits", 1 }, { "shape", 0 }, { "postFilter", 0 }, { "downsample", 3 } },  // -1, 0 or 1
        { { "bits", 3.7f }, { "jitter", 1 }, { "dcShift", 1 }, { "mix", 0.6f } },
        { { "downsample", 64 }, { "jitter", 1 }, { "shape", 1 } },
        { { "downsample", 1 }, { "bits", 16 }, { "shape", 0 }, { "postFilter", 0 }, { "mix", 0.5f } },
    };
    const auto input = asFloat (noise (4096, 1.5)); // beyond full scale: the wet path clips, the dry does not
    for (const auto& p : cases)
    {
        auto device = makeWith ("redux", p);
        // A new generator per case starts the draws from the beginning, matching the new device
        // made for that case.
        LcgModel rng;
        const auto expected = reduxModel (readerOf (*device), input, 48000, rng);
        // Blocks of 17 frames: holds run on across block boundaries.
        EXPECT_LT (maxDifference (process (*device, input, 17), expected), 1e-4);
    }

    auto oneBit = makeWith ("redux", { { "bits", 1 }, { "shape", 0 }, { "postFilter", 0 }, { "downsample", 1 } });
    const auto stepped = process (*oneBit, input);
    // With one step and no shaping, rounding leaves only these three values. Small negative inputs
    // may round to -0.0, which still compares equal to 0.0.
    for (double v : stepped[0])
        EXPECT_TRUE (v == -1.0 || v == 0.0 || v == 1.0) << v;
}

TEST (BuiltinChannelEqOverdriveRedux, MonoRunsTheLeftStateAndAThirdChannelIsLeftAlone)
{
    struct Case { const char* kind; Params p; };
    const Case cases[] = { { "channel-eq", { { "low", 6 } } }, { "overdrive", { { "drive", 0.7f } } }, { "redux", { { "dcShift", 1 } } } };
    // For redux with dcShift on, the left channels agree only if the mono run uses up as many
    // random draws per sampled frame as the stereo run; otherwise the two sequences drift apart.
    for (const auto& [kind, p] : cases)
    {
        auto mono = makeWith (kind, p);
        auto stereo = makeWith (kind, p);
        auto three = sine (220.0f, 0.7f, 2048, 3);
        juce::AudioBuffer<float> one (1, 2048);
        one.copyFrom (0, 0, three, 0, 0, 2048);
        // Taken before the runs because processing overwrites the buffers in place.
        auto copy = three;
        run (*mono, one);
        run (*stereo, three);
        for (int i = 0; i < 2048; ++i)
        {
            ASSERT_FLOAT_EQ (one.getSample (0, i), three.getSample (0, i)) << kind;
            ASSERT_EQ (three.getSample (2, i), copy.getSample (2, i)) << kind;
        }
    }
}
