// EQ Eight, EQ Three and Tilt EQ: exact pass-through at neutral settings, responses against
// double-precision cookbook models, and the slopes and gains their settings promise.

#include "support/BuiltinTestSupport.h"
#include "support/CookbookModel.h"

#include <cstring>
#include <map>

using namespace builtintest;

namespace
{

/** Gain in dB of a steady sine through a fresh device with the given settings. */
float responseDb (const char* kind, const Params& p, float frequency, double rate = 48000.0)
{
    // A new device for each call, so no filter state is left over from an earlier frequency.
    auto device = make (kind, rate);
    for (const auto& [id, value] : p)
        set (*device, id, value);
    const int frames = (int) rate;
    auto buffer = sine (frequency, 0.25f, frames, 2, rate);
    run (*device, buffer);
    // Compares the RMS of the second half second with that of the sine going in, 0.25 / sqrt(2).
    // The first half is left out so the filters' start-up does not count.
    return 20.0f * std::log10 (rms (buffer, 0, frames / 2, frames) / (0.25f / std::sqrt (2.0f)));
}

// Uses a fixed seed, so each call with the same size gives the same samples, between -0.5 and 0.5.
juce::AudioBuffer<float> noise (int frames, int channels = 2)
{
    juce::Random random (5);
    juce::AudioBuffer<float> b (channels, frames);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            b.setSample (ch, i, random.nextFloat() - 0.5f);
    return b;
}

// Largest difference between a channel of the device's output and the same input run through the
// model sections in turn. The cascade is taken by value because running a section changes its
// state; each call thus starts from rest. An empty cascade compares against the input itself.
double worstAgainst (const juce::AudioBuffer<float>& out, const juce::AudioBuffer<float>& in, std::vector<Section> cascade, int channel)
{
    double worst = 0;
    for (int i = 0; i < in.getNumSamples(); ++i)
    {
        double x = in.getSample (channel, i);
        for (auto& s : cascade)
            x = s.run (x);
        worst = std::max (worst, std::abs (x - out.getSample (channel, i)));
    }
    return worst;
}
} // namespace

TEST (BuiltinEqEight, DefaultsAreBitIdenticalToTheInput)
{
    auto device = make ("eq-eight");
    auto buffer = noise (4096);
    // An infinity, a NaN and the smallest denormal would each show up any filtering: one
    // calculation with them could change the bits or spread into the samples that follow.
    buffer.setSample (0, 100, std::numeric_limits<float>::infinity());
    buffer.setSample (1, 200, std::numeric_limits<float>::quiet_NaN());
    buffer.setSample (0, 300, std::numeric_limits<float>::denorm_min());
    juce::AudioBuffer<float> copy (buffer);
    run (*device, buffer);
    // Bytes are compared because a NaN never equals itself, so a comparison of values would fail
    // even on a perfect copy.
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ (std::memcmp (buffer.getReadPointer (ch), copy.getReadPointer (ch), sizeof (float) * 4096), 0) << ch;
}

TEST (BuiltinEqEight, BandsMatchTheCookbookCascade)
{
    const double sr = 48000;
    struct Case { const char* what; Params p; std::vector<Section> cascade; };
    // Settings left out of a case show up in its model at their default: band 1 at 40 Hz, band 2
    // at 80, band 7 at 2560 and band 8 at 5120, with a Q of 1 where none is given. The first case
    // sets a gain on a cut, and the model has none, since type 2 ignores it.
    const Case cases[] = {
        { "band 1 cut", { { "b1Type", 2 }, { "b1Freq", 100 }, { "b1Gain", 9 } }, { cookbook (Form::highPass, 100, 1, 0, sr) } },
        { "band 8 shelf", { { "b8Gain", 6 }, { "b8Q", 0.7f } }, { cookbook (Form::highShelf, 5120, 0.7, 6, sr) } },
        { "band 1 shelf and band 8 cut", { { "b1Gain", -8 }, { "b8Type", 2 }, { "b8Freq", 9000 } },
          { cookbook (Form::lowShelf, 40, 1, -8, sr), cookbook (Form::lowPass, 9000, 1, 0, sr) } },
        { "bells", { { "b2On", 1 }, { "b2Gain", 12 }, { "b2Q", 4 }, { "b4Gain", -6 }, { "b4Freq", 1000 }, { "b7On", 1 }, { "b7Gain", 3 }, { "b1Type", 0 }, { "b1Gain", 2 } },
          { cookbook (Form::peak, 40, 1, 2, sr), cookbook (Form::peak, 80, 4, 12, sr), cookbook (Form::peak, 1000, 1, -6, sr), cookbook (Form::peak, 2560, 1, 3, sr) } },
        { "off band ignores its gain", { { "b4On", 0 }, { "b4Gain", 12 } }, {} },
    };
    for (const auto& c : cases)
    {
        auto device = make ("eq8");
        for (const auto& [id, value] : c.p)
            set (*device, id, value);
        auto in = noise (8192);
        auto out = in;
        run (*device, out);
        // Single-precision coefficients of low, narrow bands differ from the model by a few 1e-4.
        EXPECT_LT (worstAgainst (out, in, c.cascade, 0), 1e-3) << c.what;
        // The second channel is checked with a fresh copy of the cascade, so the filters of the
        // two channels must not share state.
        EXPECT_LT (worstAgainst (out, in, c.cascade, 1), 1e-3) << c.what;
    }
}

TEST (BuiltinEqEight, SettingsMovedBetweenBlocksAreHeardFromTheNextBlock)
{
    // The bands' sections are set again only when their settings move: each block here moves
    // one thing (a gain, a frequency, a Q, a type, a band off and on again), and once the change's
    // transient has died away (its second half) the block sounds as a model cascade of the new
    // settings does, run over all the input so far.
    const double sr = 48000;
    struct Step { Params changes; std::vector<Section> cascade; };
    // Changes add up from step to step. When band 4 comes back on in the sixth step, the model
    // expects the 3000 Hz, Q 5 and -6 dB set before it was switched off.
    const Step steps[] = {
        { { { "b4Gain", 6 }, { "b4Freq", 1000 } }, { cookbook (Form::peak, 1000, 1, 6, sr) } },
        { { { "b4Gain", -6 } }, { cookbook (Form::peak, 1000, 1, -6, sr) } },
        { { { "b4Freq", 3000 } }, { cookbook (Form::peak, 3000, 1, -6, sr) } },
        { { { "b4Q", 5 } }, { cookbook (Form::peak, 3000, 5, -6, sr) } },
        { { { "b4On", 0 } }, {} },
        { { { "b4On", 1 } }, { cookbook (Form::peak, 3000, 5, -6, sr) } },
        { { { "b1Type", 2 }, { "b1Freq", 200 } }, { cookbook (Form::highPass, 200, 1, 0, sr), cookbook (Form::peak, 3000, 5, -6, sr) } },
        { { { "b1Type", 1 }, { "b1Gain", 4 } }, { cookbook (Form::lowShelf, 200, 1, 4, sr), cookbook (Form::peak, 3000, 5, -6, sr) } },
    };
    constexpr int block = 2048;
    auto device = make ("eq8");
    const auto in = noise (block * (int) std::size (steps));
    auto out = in;
    juce::MidiBuffer midi;
    for (size_t k = 0; k < std::size (steps); ++k)
    {
        for (const auto& [id, value] : steps[k].changes)
            set (*device, id, value);
        // Refers to one block's stretch of the output buffer without copying, so the device writes
        // its result straight into it. Calling processBlock once per step places each change
        // exactly at a block boundary.
        juce::AudioBuffer<float> part (out.getArrayOfWritePointers(), 2, (int) k * block, block);
        device->processBlock (part, midi);
        double worst = 0;
        for (int ch = 0; ch < 2; ++ch)
        {
            // A new copy per channel, run from the very first sample with the current settings
            // only. It matches the device once the traces of the older settings have faded, which
            // is why the first 1024 samples of the block are not compared.
            auto model = steps[k].cascade;
            for (int i = 0; i < (int) (k + 1) * block; ++i)
            {
                double x = in.getSample (ch, i);
                for (auto& s : model)
                    x = s.run (x);
                if (i >= (int) k * block + block / 2)
                    worst = std::max (worst, std::abs (x - out.getSample (ch, i)));
            }
        }
        EXPECT_LT (worst, 1e-3) << "step " << k;
    }
}

TEST (BuiltinEqEight, CutSlopeAndShelfGain)
{
    const Params cut { { "b1Type", 2 }, { "b1Freq", 100 } };
    // 12.5 and 25 Hz are an octave apart and far below the 100 Hz cutoff, where a second-order
    // high-pass falls by 12 dB per octave.
    EXPECT_NEAR (responseDb ("eq8", cut, 25.0f) - responseDb ("eq8", cut, 12.5f), 12.0f, 0.6f);
    EXPECT_NEAR (responseDb ("eq8", { { "b8Gain", 6 } }, 18000.0f), 6.0f, 0.3f);
}

TEST (BuiltinEqThree, NeutralAndKilledBands)
{
    struct Case { Params p; float frequency; float expectedDb; float tolerance; };
    const Case cases[] = {
        { {}, 25.0f, 0.0f, 0.05f },
        { {}, 16000.0f, 0.0f, 0.05f },
        { {}, 600.0f, 0.0f, 0.05f },
        { { { "gainLo", -15 } }, 20.0f, -15.0f, 0.3f },
        { { { "gainHi", 6 } }, 18000.0f, 6.0f, 0.3f },
    };
    // The three neutral cases take one frequency in each band and must come out level. In the
    // other two the frequency lies deep inside the changed band, so its gain shows almost in full.
    for (const auto& c : cases)
        EXPECT_NEAR (responseDb ("eq3", c.p, c.frequency), c.expectedDb, c.tolerance) << c.frequency;

    auto device = make ("eq3");
    set (*device, "killLo", 1);
    set (*device, "killMid", 1);
    set (*device, "killHi", 1);
    auto buffer = noise (2048);
    run (*device, buffer);
    // Exactly zero, not merely quiet: with all three bands killed nothing of the input may leak
    // through.
    EXPECT_EQ (peak (buffer, 0, 0, 2048), 0.0f);

    const Params killLow { { "killLo", 1 } };
    // Measured an octave apart below the low crossover. What remains is the next band's
    // fourth-order skirt, which falls by 24 dB per octave, twice the slope of the cut in EQ Eight.
    EXPECT_NEAR (responseDb ("eq3", killLow, 30.0f) - responseDb ("eq3", killLow, 15.0f), 24.0f, 1.0f);
}

TEST (BuiltinEqThree, SplitMatchesLinkwitzRileyModel)
{
    // This Q makes each section a Butterworth filter. Two in a row form a fourth-order
    // Linkwitz-Riley filter, which is 6 dB down at the crossover.
    const double sr = 48000, q = 1 / std::sqrt (2.0);
    auto device = make ("eqthree");
    set (*device, "gainLo", 4);
    set (*device, "gainMid", -7);
    set (*device, "gainHi", 2.5f);
    set (*device, "freqLo", 200);
    set (*device, "freqHi", 4000);
    auto in = noise (8192);
    auto out = in;
    run (*device, out);

    Section lo[2] = { cookbook (Form::lowPass, 200, q, 0, sr), cookbook (Form::lowPass, 200, q, 0, sr) };
    Section hi[2] = { cookbook (Form::highPass, 4000, q, 0, sr), cookbook (Form::highPass, 4000, q, 0, sr) };
    // The middle band passes through both crossovers, high-pass at 200 Hz and then low-pass at
    // 4000 Hz. Every section keeps its own state, so none can be shared between bands.
    Section mid[4] = { cookbook (Form::highPass, 200, q, 0, sr), cookbook (Form::highPass, 200, q, 0, sr),
                       cookbook (Form::lowPass, 4000, q, 0, sr), cookbook (Form::lowPass, 4000, q, 0, sr) };
    const double gl = std::pow (10.0, 4 / 20.0), gm = std::pow (10.0, -7 / 20.0), gh = std::pow (10.0, 2.5 / 20.0);
    double worst = 0;
    for (int i = 0; i < 8192; ++i)
    {
        const double x = in.getSample (0, i);
        const double l = lo[1].run (lo[0].run (x));
        const double h = hi[1].run (hi[0].run (x));
        const double m = mid[3].run (mid[2].run (mid[1].run (mid[0].run (x))));
        worst = std::max (worst, std::abs (h * gh + l * gl + m * gm - out.getSample (0, i)));
    }
    EXPECT_LT (worst, 2e-4);
}

TEST (BuiltinTiltEq, FlatTiltAndPivotLimit)
{
    {
        auto device = make ("tilt");
        auto buffer = noise (4096);
        auto copy = buffer;
        run (*device, buffer);
        float worst = 0;
        for (int i = 0; i < 4096; ++i)
            worst = std::max (worst, std::abs (buffer.getSample (1, i) - copy.getSample (1, i)));
        // A tiny difference is allowed here, where EQ Eight must match bit for bit.
        EXPECT_LT (worst, 1e-6f);
    }

    // The tilt works in both directions at once: a setting of 6 lowers the bottom end by 6 dB and
    // raises the top by as much.
    EXPECT_NEAR (responseDb ("baxandall", { { "tilt", 6 } }, 30.0f), -6.0f, 0.5f);
    EXPECT_NEAR (responseDb ("baxandall", { { "tilt", 6 } }, 18000.0f), 6.0f, 0.5f);
    EXPECT_NEAR (responseDb ("tilt-eq", { { "output", -12 } }, 1000.0f), -12.0f, 0.05f);

    // At 4 kHz a pivot of 2000 Hz is held to 1800 Hz (0.45 of the rate).
    const double rate = 4000;
    auto device = make ("tilt", rate);
    set (*device, "pivot", 2000);
    set (*device, "tilt", 12);
    auto in = noise (2048);
    auto out = in;
    run (*device, out);
    // One low-pass splits the signal: s is the low part and x - s the rest, lowered and raised by
    // 12 dB. At 1800 Hz the factor is about 0.059, while 2000 Hz would give about 0.043, so a
    // pivot that was not held back would miss the tolerance.
    const double c = std::exp (-2 * M_PI * 1800 / rate), gl = std::pow (10.0, -12 / 20.0), gh = std::pow (10.0, 12 / 20.0);
    double s = 0, worst = 0;
    for (int i = 0; i < 2048; ++i)
    {
        const double x = in.getSample (0, i);
        s = c * s + (1 - c) * x;
        worst = std::max (worst, std::abs (gl * s + gh * (x - s) - out.getSample (0, i)));
    }
    EXPECT_LT (worst, 1e-4);
}
