// Auto Shift: the scale correction of the shift amount (the worked numbers and the tie and
// rounding rules), read back from the delay an impulse comes out at; the wet level of the formant
// control; and the whole device, vibrato included, against a double-precision model.

#include "builtin/effects3/BuiltinAutoShiftProcessor.h"
#include "support/BuiltinTestSupport.h"
#include "../effects2/Effects2TestSupport.h"

using namespace builtintest;
using effects2test::Stereo;

namespace
{
constexpr double sr = 48000.0;

/** The scale correction written from its description: the nearest candidate root + octave +
    degree to the rounded shift (first met wins a tie), blended back by smooth and correction. */
double modelShift (double shift, double correction, double smooth, int scale, int root)
{
    static const std::vector<int> major { 0, 2, 4, 5, 7, 9, 11 }, minor { 0, 2, 3, 5, 7, 8, 10 }, penta { 0, 2, 4, 7, 9 };
    if (scale == 0)
        return shift;
    const auto& degrees = scale == 1 ? major : (scale == 2 ? minor : penta);
    const int c = (int) (shift < 0 ? -std::floor (-shift + 0.5) : std::floor (shift + 0.5));
    int best = c, distance = 99;
    for (int offset : { -24, -12, 0, 12, 24 })
        for (int d : degrees)
            if (std::abs (root + offset + d - c) < distance)
            {
                best = root + offset + d;
                distance = std::abs (best - c);
            }
    return shift * (1 - correction) + correction * (smooth * shift + (1 - smooth) * best);
}

/** The delay in samples at which a unit impulse comes out of the wet path (mix 1), and the sum
    of the two taps it lands on (the wet gain). */
struct Measured
{
    double delay = 0, gain = 0;
};

Measured measure (const Params& settings)
{
    auto device = makeWith ("auto-shift", withChanges ({ { "mix", 1 }, { "vibrato", 0 } }, settings));
    auto buffer = impulseBuffer (4096);
    run (*device, buffer);
    for (int i = 0; i + 1 < buffer.getNumSamples(); ++i)
        if (buffer.getSample (0, i) != 0.0f)
        {
            const double a = buffer.getSample (0, i), b = buffer.getSample (0, i + 1);
            return { i + b / (a + b), a + b };
        }
    return {};
}

double semitonesOfDelay (double delay) { return 12.0 * std::log2 (0.025 * sr / delay); }
} // namespace

TEST (AutoShift, CorrectsTheShiftOntoTheScaleAsTheWorkedNumbersGive)
{
    struct Case { float shift; int scale, root; float correction, smooth; double expected; };
    const Case cases[] = {
        { 1.0f, 1, 0, 0.7f, 0.4f, 0.58 },     // C major: c = 1 between 0 and 2, the lower wins
        { 11.6f, 2, 2, 0.7f, 0.4f, 11.768 },  // D minor: c = 12 is D + 10
        { 5.0f, 3, 0, 1.0f, 0.0f, 4.0 },      // the major pentatonic: 4 and 7 are 1 and 2 away
        { 0.7f, 0, 0, 1.0f, 0.0f, 0.7 },      // chromatic leaves a fractional shift alone
        { 2.5f, 2, 0, 1.0f, 0.0f, 3.0 },      // 2.5 rounds away from zero to 3, a C minor note
        { -2.5f, 2, 0, 1.0f, 0.0f, -4.0 },    // -3 lies between -4 and -2: the first met wins
        { -6.4f, 2, 9, 1.0f, 0.0f, -7.0 },    // A minor two octaves down: -7 is met before -5
        { -12.0f, 0, 0, 0.7f, 0.4f, -12.0 },  // ratio 0.5: D = 0.05·sr
        { 12.0f, 1, 11, 0.0f, 0.0f, 12.0 },   // correction 0 leaves the shift as set
    };
    for (const auto& c : cases)
    {
        const auto where = juce::String ("shift ") + juce::String (c.shift) + " scale " + juce::String (c.scale) + " root " + juce::String (c.root);
        EXPECT_NEAR (modelShift (c.shift, c.correction, c.smooth, c.scale, c.root), c.expected, 1e-6) << where;
        const auto m = measure ({ { "shift", c.shift }, { "scale", (float) c.scale }, { "root", (float) c.root },
                                  { "correction", c.correction }, { "smooth", c.smooth } });
        EXPECT_NEAR (semitonesOfDelay (m.delay), c.expected, 2e-3) << where;
        EXPECT_NEAR (m.gain, 1.0, 1e-5) << where;
    }
    EXPECT_NEAR (measure ({ { "shift", -12 }, { "scale", 0 } }).delay, 0.05 * sr, 1e-3);
}

TEST (AutoShift, FormantScalesTheWetLevelByUpToThreeDecibels)
{
    for (float formant : { -100.0f, -50.0f, 0.0f, 100.0f })
        EXPECT_NEAR (measure ({ { "formant", formant } }).gain, std::pow (2.0, formant / 200.0), 1e-5) << formant;
}

TEST (AutoShift, MixZeroPassesTheInputExactlyAndAReleasedDevicePassesItUntouched)
{
    auto device = makeWith ("auto-shift", { { "mix", 0 }, { "vibrato", 1 }, { "shift", 7 } });
    const auto input = effects2test::noise (3000);
    EXPECT_EQ (effects2test::maxDifference (effects2test::process (*device, input), effects2test::asFloat (input)), 0.0);
    auto released = makeWith ("auto-shift", { { "shift", 7 } });
    released->releaseResources();
    EXPECT_EQ (effects2test::maxDifference (effects2test::process (*released, input), effects2test::asFloat (input)), 0.0);
}

namespace
{
/** The device in double precision from its description: write, vibrato, ratio, delay, read. */
Stereo model (const Stereo& in, const effects2test::Reader& p)
{
    const int length = (int) (0.08 * sr) + 8;
    std::vector<double> line[2] { std::vector<double> ((size_t) length), std::vector<double> ((size_t) length) };
    const double shift = modelShift (p ("shift"), p ("correction"), p ("smooth"), (int) p ("scale"), (int) p ("root"));
    const double depth = 0.5 * p ("vibrato"), gain = std::pow (2.0, p ("formant") / 200.0);
    const double mix = p ("mix");
    // The vibrato phase is a float in the device's definition; kept so here, as a double phase
    // drifts from it by a fraction of a sample of delay over a second.
    const float step = (float) p ("vibratoRate") / (float) sr;
    float phase = 0;
    int w = 0;
    Stereo out (2, std::vector<double> (in[0].size()));
    for (size_t i = 0; i < in[0].size(); ++i)
    {
        const double v = depth * std::sin (2 * M_PI * phase);
        phase += step;
        if (phase >= 1.0f)
            phase -= 1.0f;
        const double d = std::clamp (0.025 * sr / std::max (std::pow (2.0, (shift + v) / 12.0), 0.25), 1.0, length - 2.0);
        const int n = (int) d;
        const double f = d - n;
        for (int ch = 0; ch < 2; ++ch)
        {
            auto& l = line[ch];
            l[(size_t) w] = in[(size_t) ch][i];
            const double y = l[(size_t) ((w - n + length) % length)] * (1 - f) + l[(size_t) ((w - n - 1 + 2 * length) % length)] * f;
            out[(size_t) ch][i] = in[(size_t) ch][i] * (1 - mix) + gain * y * mix;
        }
        w = (w + 1) % length;
    }
    return out;
}
} // namespace

TEST (AutoShift, MatchesADoublePrecisionModelWithVibratoScalesAndMix)
{
    const Params cases[] = {
        {},
        { { "vibrato", 1 }, { "vibratoRate", 15 } },
        { { "vibrato", 0.6f }, { "vibratoRate", 2 }, { "shift", -12 }, { "formant", 50 }, { "mix", 0.5f } },
        { { "shift", 3.3f }, { "scale", 1 }, { "root", 4 }, { "vibrato", 0.3f }, { "smooth", 0.1f }, { "correction", 1 } },
        { { "shift", 12 }, { "scale", 3 }, { "root", 11 }, { "vibrato", 1 }, { "formant", -100 }, { "mix", 0.25f } },
    };
    const auto input = effects2test::asFloat (burst (24000, 20000));
    for (const auto& settings : cases)
        for (int block : { 1, 333, 512 })
        {
            auto device = makeWith ("auto-shift", settings);
            const auto out = effects2test::process (*device, input, block);
            EXPECT_LT (effects2test::maxDifference (out, model (input, effects2test::readerOf (*device))), 2e-4)
                << "block " << block << " case " << (&settings - cases);
        }
}
