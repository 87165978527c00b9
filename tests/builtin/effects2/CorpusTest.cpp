// Corpus: the pitch each line rings at, measured from the output, and the device against a
// double-precision model of its four damped lines, placement and width.

#include "builtin/effects2/BuiltinCorpusProcessor.h"
#include "support/FrequencyProbe.h"
#include "tests/builtin/effects2/Effects2TestSupport.h"

using namespace builtintest;
using namespace effects2test;

namespace
{
constexpr double kRatios[7][4] {
    { 1, 2.76, 5.4, 8.93 }, { 1, 2, 3, 4 }, { 1, 2, 3, 4 }, { 1, 1.59, 2.14, 2.3 },
    { 1, 1.67, 2, 2.33 }, { 1, 3, 5, 7 }, { 1, 2.5, 4, 5.5 },
};

/** The phase delay, in samples, of the loop's damping filter s ← (1 − a)·s + a·r at ω. */
double dampingDelay (double a, double w)
{
    return std::atan2 ((1 - a) * std::sin (w), 1 - (1 - a) * std::cos (w)) / w;
}

Stereo corpusModel (const Reader& P, const Stereo& in, double sr)
{
    const int N = (int) (0.2 * sr) + 8;
    const auto& R = kRatios[(int) P ("type")];
    const double f0 = P ("tuning") * std::pow (2.0, P ("fine") / 1200);
    const double d = 0.15 + 0.65 * P ("material") + 0.2 * (1 - P ("bright")), a = 0.3 * d;
    const double fb = 0.7 + 0.28 * P ("decay"), h = 0.1 + 0.25 * P ("hit"), gOut = dbGain (P ("gain"));
    const double width = P ("width"), bleed = P ("bleed"), mix = P ("mix");
    const double weight[4] { 1, 0.5, 1.0 / 3, 0.25 };
    const double placeL[4] { 1, 1 - width / 6, 1 - width / 3, 1 - width / 2 };
    const double placeR[4] { 1 - width / 2, 1 - width / 3, 1 - width / 6, 1 };
    auto held = [sr] (double f) { return f < 20 ? 20 : std::min (f, 0.45 * sr); };
    double F[4], lag[4];
    for (int k = 0; k < 4; ++k)
    {
        F[k] = f0 * R[k] * (1 + 0.08 * k * P ("inharm")) * (1 + 0.01 * (2 * k - 3) * P ("spread"));
        // The delay leaves room for the damping filter's own delay, so the loop rings at F.
        lag[k] = dampingDelay (a, 2 * M_PI * held (F[k]) / sr);
    }
    std::vector<double> line[4];
    for (auto& l : line)
        l.assign ((size_t) N, 0.0);
    double s[4] {}, phase = 0;
    int at = 0;
    Stereo out = in;
    for (size_t i = 0; i < in[0].size(); ++i)
    {
        phase += P ("lfoRate") / sr;
        if (phase >= 1)
            phase -= 1;
        const double V = 1 + 0.05 * P ("lfoAmount") * std::sin (2 * M_PI * phase);
        const double xL = in[0][i], xR = in[1][i];
        const double e = h * (0.5 * (xL + xR) + bleed * (xL - xR));
        double L = 0, Rs = 0;
        for (int k = 0; k < 4; ++k)
        {
            const double D = std::clamp (sr / held (V * F[k]) - lag[k], 2.0, N - 2.0);
            const int q = (int) D;
            const double t = D - q;
            auto tap = [&] (int back) { return line[k][(size_t) ((at - back + 2 * N) % N)]; };
            s[k] = (1 - a) * s[k] + a * ((1 - t) * tap (q) + t * tap (q + 1));
            line[k][(size_t) at] = fb * s[k] + e;
            L += weight[k] * placeL[k] * s[k];
            Rs += weight[k] * placeR[k] * s[k];
        }
        widen (L, Rs, 0.2 + 0.8 * width);
        out[0][i] = (1 - mix) * xL + mix * gOut * L;
        out[1][i] = (1 - mix) * xR + mix * gOut * Rs;
        at = (at + 1) % N;
    }
    return out;
}
} // namespace

TEST (BuiltinCorpus, KindCreatesItsClassWithAFourSecondTail)
{
    auto device = createBuiltinEffect ("corpus");
    ASSERT_NE (dynamic_cast<BuiltinCorpusProcessor*> (device.get()), nullptr);
    EXPECT_EQ (device->getTailLengthSeconds(), 4.0);
    EXPECT_EQ (BuiltinCorpusProcessor::lineLength (48000.0), 9608);
}

TEST (BuiltinCorpus, RingsAtTheFrequencyItsParametersName)
{
    // A delay of sr/f alone leaves the loop flat by the damping filter's delay (34 cents at 200 Hz
    // and 146 cents at 1 kHz at the default damping). Measured as the peak of the wet impulse
    // response near f0, with the loop as resonant as it goes (feedback 0.98, lightest damping) so
    // the peak is narrow, in a Beam with no stretch or detune, whose other partials lie far off.
    struct Case { float tuning, fine; };
    const Case cases[] = { { 60, 30 }, { 100, 0 }, { 200, 0 }, { 440, 0 }, { 700, -50 }, { 1000, 0 } };
    for (const auto& c : cases)
    {
        auto device = makeWith ("corpus", { { "tuning", c.tuning }, { "fine", c.fine }, { "material", 1 }, { "bright", 0 },
                                            { "inharm", 0 }, { "spread", 0 }, { "decay", 1 }, { "mix", 1 } });
        const auto h = process (*device, impulse (96000))[0];
        const double f0 = c.tuning * std::exp2 (c.fine / 1200.0);
        EXPECT_NEAR (centsBetween (peakNear (h, f0, 48000, 60, false), f0), 0.0, 2.0) << c.tuning << " Hz " << c.fine << " cents";
    }
}

TEST (BuiltinCorpus, MatchesItsModel)
{
    const auto input = asFloat (noise (12000, 0.5));
    const Params cases[] = {
        {},
        { { "type", 3 }, { "tuning", 80 }, { "decay", 1 }, { "width", 1 }, { "bleed", 1 }, { "mix", 1 } },
        { { "type", 5 }, { "tuning", 2000 }, { "inharm", 1 }, { "spread", 1 }, { "gain", -12 } }, // 0.45·sr clamp
        { { "type", 6 }, { "tuning", 20 }, { "fine", -100 }, { "spread", 1 }, { "material", 0 }, { "bright", 1 } }, // 20 Hz clamp
        { { "lfoAmount", 1 }, { "lfoRate", 20 }, { "hit", 1 }, { "width", 0 } },
    };
    for (const auto& p : cases)
    {
        auto device = makeWith ("corpus", p);
        const auto expected = corpusModel (readerOf (*device), input, 48000);
        const auto got = process (*device, input, 300);
        EXPECT_LT (maxDifference (got, expected), 1e-3);
    }
}

TEST (BuiltinCorpus, WidthZeroIsCentredAndTheRingDecays)
{
    auto device = makeWith ("corpus", { { "width", 0 }, { "decay", 1 }, { "mix", 1 }, { "bleed", 0 } });
    auto buffer = toBuffer (noise (4800, 0.5));
    auto silence = juce::AudioBuffer<float> (2, 48000 * 3);
    silence.clear();
    buffer.setSize (2, 4800 + silence.getNumSamples(), true, true);
    run (*device, buffer);
    for (int i = 0; i < 4800; ++i)
        ASSERT_FLOAT_EQ (buffer.getSample (0, i), buffer.getSample (1, i)) << i;
    // Feedback 0.98 through the damping filter: the ring falls away, well before the tail ends.
    const float early = rms (buffer, 0, 4800, 9600), late = rms (buffer, 0, buffer.getNumSamples() - 4800, buffer.getNumSamples());
    EXPECT_GT (early, 1e-3f);
    EXPECT_LT (late, 1e-3f * early);
}

TEST (BuiltinCorpus, PassesTheInputBeforePrepareAndAfterRelease)
{
    BuiltinCorpusProcessor device;
    auto buffer = sine (300.0f, 0.5f, 512);
    const auto copy = buffer;
    juce::MidiBuffer midi;
    device.processBlock (buffer, midi);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ (buffer.getSample (ch, i), copy.getSample (ch, i));
    device.prepareToPlay (48000.0, 512);
    device.processBlock (buffer, midi);
    device.releaseResources();
    buffer = copy;
    device.processBlock (buffer, midi);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ (buffer.getSample (ch, i), copy.getSample (ch, i));
}
