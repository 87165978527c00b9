// Resonators: where the five voices ring, measured from the output, and the device against a
// double-precision model of its resonators, output shape and width.

#include "builtin/effects2/BuiltinResonatorsProcessor.h"
#include "support/FrequencyProbe.h"
#include "tests/builtin/effects2/Effects2TestSupport.h"

using namespace builtintest;
using namespace effects2test;

namespace
{
/** The wet impulse response of the left channel: mix 1, the rest as given. */
std::vector<double> impulseResponse (Params p, int frames = 96000)
{
    p["mix"] = 1.0f;
    auto device = makeWith ("resonators", p);
    return process (*device, impulse (frames))[0];
}
} // namespace

TEST (BuiltinResonators, KindCreatesItsClass)
{
    EXPECT_NE (dynamic_cast<BuiltinResonatorsProcessor*> (createBuiltinEffect ("resonators").get()), nullptr);
}

TEST (BuiltinResonators, VoicesRingAtTheirNotes)
{
    // At the defaults the voices sit at 110 Hz and 12, 19 and 24 semitones above (the fifth
    // voice's 28 is held to the range's 24). Each note must be a peak of the response, standing
    // above the response a minor third either side, and the lowest well above 30 Hz: a ring at
    // the note, not a slope down from DC.
    struct Case { Params p; std::vector<double> notes; };
    const Case cases[] = {
        { {}, { 110.0, 220.0, 110.0 * std::exp2 (19.0 / 12.0), 440.0 } },
        { { { "decay", 0 } }, { 110.0, 220.0, 440.0 } },
        { { { "constDecay", 1 }, { "note", 300 }, { "mode", 1 }, { "color", 0 } }, { 300.0, 600.0, 1200.0 } },
        { { { "note", 1000 }, { "decay", 1 } }, { 1000.0, 2000.0, 4000.0 } },
    };
    for (const auto& c : cases)
    {
        const auto h = impulseResponse (c.p);
        auto level = [&h] (double f) { return magnitudeAt (h, f, 48000, false); };
        for (double note : c.notes)
        {
            EXPECT_NEAR (centsBetween (peakNear (h, note, 48000, 60, false), note), 0.0, 3.0) << "note " << note;
            EXPECT_GT (level (note), 3.0 * std::max (level (note * std::exp2 (-0.25)), level (note * std::exp2 (0.25)))) << "note " << note;
        }
        EXPECT_GT (level (c.notes[0]), 4.0 * level (30.0));
    }
}

namespace
{
Stereo resonatorsModel (const Reader& P, const Stereo& in, double sr)
{
    const double d = P ("decay"), r = P ("constDecay") >= 0.5 ? 0.92 + 0.07 * d : 0.85 + 0.149 * d;
    const double c = onePole (P ("filterFreq"), sr), colour = P ("color"), mix = P ("mix");
    const bool modeB = P ("mode") >= 0.5;
    const int type = (int) P ("filterType");
    double freq[5], gain[5] { 1, P ("g2"), P ("g3"), P ("g4"), P ("g5") };
    const double pitch[5] { 0, P ("p2"), P ("p3"), P ("p4"), P ("p5") };
    for (int k = 0; k < 5; ++k)
    {
        const double m = modeB ? 1 + 0.02 * k * colour : 0.8 + 0.4 * colour;
        const double f = m * P ("note") * std::pow (2.0, pitch[k] / 12);
        freq[k] = f < 20 ? 20 : std::min (f, 0.45 * sr);
    }
    // r is kept per period of the base voice; the pole angle puts each magnitude peak at its voice.
    const double R = std::pow (r, freq[0] / sr);
    double y1[2][5] {}, y2[2][5] {}, lp[2] {};
    Stereo out = in;
    for (size_t i = 0; i < in[0].size(); ++i)
    {
        double v[2];
        for (int ch = 0; ch < 2; ++ch)
        {
            double sum = 0;
            for (int k = 0; k < 5; ++k)
            {
                const double cosTheta = 2 * R / (1 + R * R) * std::cos (2 * M_PI * freq[k] / sr);
                const double y = in[(size_t) ch][i] + 2 * R * cosTheta * y1[ch][k] - R * R * y2[ch][k];
                y2[ch][k] = y1[ch][k];
                y1[ch][k] = y;
                sum += gain[k] * y;
            }
            const double acc = (1 - R) * sum;
            lp[ch] = c * lp[ch] + (1 - c) * acc;
            v[ch] = type == 0 ? lp[ch] : (type == 1 ? acc - lp[ch] : acc - (1 - c) * lp[ch]);
        }
        widen (v[0], v[1], 0.2 + 0.8 * P ("width"));
        for (size_t ch = 0; ch < 2; ++ch)
            out[ch][i] = (1 - mix) * in[ch][i] + mix * v[ch];
    }
    return out;
}
} // namespace

TEST (BuiltinResonators, MatchesItsModel)
{
    const auto input = asFloat (noise (8192, 0.5));
    const Params cases[] = {
        {},
        { { "mode", 1 }, { "color", 1 }, { "filterType", 0 }, { "filterFreq", 500 }, { "width", 1 } },
        { { "constDecay", 1 }, { "decay", 1 }, { "filterType", 1 }, { "width", 0 }, { "note", 880 } },
        // Clamps: a voice above 0.45 of the rate sits there, one below 20 Hz at 20 Hz.
        { { "note", 5000 }, { "color", 1 }, { "p2", 24 }, { "p3", -24 }, { "mix", 1 } },
        { { "note", 20 }, { "p2", -24 }, { "decay", 0 }, { "mix", 1 } },
        { { "g2", 0 }, { "g3", 0 }, { "g4", 0 }, { "g5", 0 }, { "mix", 1 } }, // voice 1 alone
    };
    for (const auto& p : cases)
    {
        auto device = makeWith ("resonators", p);
        const auto expected = resonatorsModel (readerOf (*device), input, 48000);
        const double peak = maxDifference (expected, Stereo (2, std::vector<double> (8192)));
        const auto got = process (*device, input, 200);
        EXPECT_LT (maxDifference (got, expected), 2e-3 * std::max (1.0, peak)) << "peak " << peak;
    }
}

TEST (BuiltinResonators, MonoAndAThirdChannel)
{
    auto mono = make ("resonators");
    auto stereo = make ("resonators");
    auto three = sine (220.0f, 0.5f, 4096, 3);
    juce::AudioBuffer<float> one (1, 4096);
    one.copyFrom (0, 0, three, 0, 0, 4096);
    const auto copy = three;
    run (*mono, one);
    run (*stereo, three);
    for (int i = 0; i < 4096; ++i)
    {
        ASSERT_FLOAT_EQ (one.getSample (0, i), three.getSample (0, i)) << i;
        ASSERT_EQ (three.getSample (2, i), copy.getSample (2, i));
    }
}
