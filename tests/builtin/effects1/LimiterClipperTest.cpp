// Limiter and Clipper: worked numbers, a double-precision model of each, and the ceiling the
// limiter must hold for any input.

#include "support/BuiltinTestSupport.h"

#include <map>

using namespace builtintest;

namespace
{

// Checks the limiter and the clipper against hand-worked numbers, and the limiter also against a
// double-precision model. LimiterModel writes the input to a ring, derives a gain from the
// undelayed sample and applies the lowest recent gain to the delayed one. harshProgram supplies
// seeded noise with peaks far above the ceiling. That signal goes through the model without the
// hold, to show peaks escaping, and then through model and device at several settings. Other tests
// cover delay lengths, channel linking, the clipper curve and look-ahead changes between blocks.
struct LimiterModel
{
    // holdGain false gives the gain law without holding the reduction across the look-ahead, for
    // showing why the hold is needed.
    bool holdGain = true;

    // io holds two channels of equal length and is overwritten with the output. The auto release
    // time is worked out once per block, so block must match the length the device is run with.
    void run (const Params& p, std::vector<std::vector<double>>& io, int block, double sr) const
    {
        const double c = std::pow (10.0, p.at ("ceiling") / 20), m = std::pow (10.0, p.at ("makeup") / 20);
        const double lambda = p.at ("link");
        const int N = (int) std::ceil (0.008 * sr) + 8;
        const int la = (int) p.at ("lookahead");
        // The product is cut to whole samples in single precision: 0.003 * 48000 gives 144, and
        // 0.006 * 44100 = 264.6 gives 264. The upper limit N - 1 keeps the read within one turn of
        // the ring.
        const int D = juce::jlimit (1, N - 1, (int) ((la == 0 ? 0.0015f : la == 1 ? 0.003f : 0.006f) * (float) sr));
        const double E = std::max (c, 1e-6);
        std::vector<double> ring[2] = { std::vector<double> ((size_t) N), std::vector<double> ((size_t) N) };
        std::vector<double> history[2];
        double gain[2] = { 1, 1 }, prev[2] = { 0, 0 };
        int w = 0;
        const int n = (int) io[0].size();
        for (int start = 0; start < n; start += block)
        {
            // Auto release lengthens with the reduction in force when the block starts: gain 1
            // gives 50 ms, gain 0.5 gives 175 ms.
            const double rel = p.at ("autoRelease") >= 0.5f ? juce::jlimit (20.0, 300.0, 50 + 250 * (1 - std::min (gain[0], gain[1])))
                                                            : p.at ("release");
            const double kr = std::exp (-1.0 / (rel * 0.001 * sr));
            for (int i = start; i < std::min (n, start + block); ++i)
            {
                double x[2], delayed[2], target[2];
                for (int ch = 0; ch < 2; ++ch)
                {
                    x[ch] = m * io[(size_t) ch][(size_t) i];
                    ring[ch][(size_t) w] = x[ch];
                    delayed[ch] = ring[ch][(size_t) ((w - D + N) % N)];
                    double level = std::abs (x[ch]);
                    // The midpoint of two neighbouring samples stands in for the level between
                    // them. It can raise the level only when the previous sample was the larger:
                    // 0.5 after 2.0 counts as 1.25.
                    if (p.at ("truePeak") >= 0.5f)
                        level = std::max (level, std::abs ((x[ch] + prev[ch]) / 2));
                    prev[ch] = x[ch];
                    target[ch] = level > c && level > 1e-9 ? c / level : 1.0;
                }
                w = (w + 1) % N;
                // Full link gives both channels the lower target, link 0 leaves each its own, and
                // values between blend the two. The blend is not above the channel's own target,
                // so linking can't weaken a reduction.
                const double mu = lambda * std::min (target[0], target[1]);
                for (int ch = 0; ch < 2; ++ch)
                {
                    const double t = (1 - lambda) * target[ch] + mu;
                    // A reduction takes effect within one sample, while release glides up towards
                    // t from below, so the gain does not exceed t.
                    gain[ch] = gain[ch] > t ? t : kr * gain[ch] + (1 - kr) * t;
                    history[ch].push_back (gain[ch]);
                    double applied = gain[ch];
                    if (holdGain)
                        for (int back = 0; back <= D && back < (int) history[ch].size(); ++back)
                            applied = std::min (applied, history[ch][history[ch].size() - 1 - (size_t) back]);
                    double y = delayed[ch] * applied;
                    if (p.at ("softClip") >= 0.5f && std::abs (y) > 0.9 * E)
                    {
                        // u runs from 0 at 90 % of the ceiling to about 1 at the ceiling, where
                        // the output is 0.9 + 0.1 * tanh(1) = 0.976 of E.
                        const double u = juce::jlimit (0.0, 1.0, (std::abs (y) - 0.9 * E) / (0.1 * E + 1e-6));
                        y = std::copysign (E * (0.9 + 0.1 * std::tanh (u)), y);
                    }
                    io[(size_t) ch][(size_t) i] = y;
                }
            }
        }
    }
};

Params limiterDefaults()
{
    return { { "ceiling", -0.3f }, { "release", 100 }, { "makeup", 0 }, { "link", 1 }, { "lookahead", 1 },
             { "autoRelease", 0 }, { "softClip", 0 }, { "truePeak", 1 } };
}

/** Bursts of loud transients over a quieter bed, with single-sample spikes. */
std::vector<std::vector<double>> harshProgram (int frames)
{
    juce::Random random (11);
    std::vector<std::vector<double>> s (2, std::vector<double> ((size_t) frames));
    for (int i = 0; i < frames; ++i)
        for (int ch = 0; ch < 2; ++ch)
        {
            double v = 0.3 * (random.nextDouble() * 2 - 1);
            // One stretch of 700 samples in four is six times louder, reaching 1.8. About one
            // sample in 400 is then replaced by a spike of size 1 to 4.
            if ((i / 700) % 4 == 1)
                v *= 6.0;
            if (random.nextInt (400) == 0)
                v = (random.nextBool() ? 1 : -1) * (1.0 + 3.0 * random.nextDouble());
            s[(size_t) ch][(size_t) i] = v;
        }
    return s;
}

} // namespace

TEST (BuiltinLimiter, LookaheadDelaysByTheWorkedSampleCounts)
{
    struct Case { double rate; int index; int delay; };
    const Case cases[] = { { 48000, 0, 72 }, { 48000, 1, 144 }, { 48000, 2, 288 }, { 44100, 0, 66 }, { 44100, 1, 132 }, { 44100, 2, 264 } };
    for (const auto& c : cases)
    {
        auto device = make ("limiter", c.rate);
        set (*device, "lookahead", (float) c.index);
        juce::AudioBuffer<float> buffer (2, 1024);
        buffer.clear();
        // At 0.5 the impulse stays below the ceiling, so the gain remains 1 and the output shows
        // the delay alone.
        buffer.setSample (0, 5, 0.5f);
        run (*device, buffer);
        EXPECT_FLOAT_EQ (buffer.getSample (0, 5 + c.delay), 0.5f) << c.rate << " " << c.index;
        EXPECT_FLOAT_EQ (peak (buffer, 0, 0, 1024), 0.5f);
    }

    auto device = make ("limiter");
    device->releaseResources();
    juce::AudioBuffer<float> buffer (2, 64);
    buffer.clear();
    buffer.setSample (0, 5, 0.5f);
    run (*device, buffer);
    EXPECT_FLOAT_EQ (buffer.getSample (0, 5), 0.5f) << "an emptied ring delays nothing";
}

TEST (BuiltinLimiter, PeakReducesBothLinkedChannelsAtOnce)
{
    struct Case { float link; float expectedRight; };
    // When linked, the gain falls to 0.96605 / 2 as the left peak enters at sample 1000. The right
    // channel then drops from 0.5 to 0.2415, 144 samples before the peak itself leaves.
    for (const auto& c : { Case { 1.0f, 0.5f * 0.96605f / 2.0f }, Case { 0.0f, 0.5f } })
    {
        auto device = make ("limiter");
        set (*device, "link", c.link);
        juce::AudioBuffer<float> buffer (2, 2048);
        for (int i = 0; i < 2048; ++i)
        {
            buffer.setSample (0, i, i == 1000 ? 2.0f : 0.5f);
            buffer.setSample (1, i, 0.5f);
        }
        run (*device, buffer);
        EXPECT_NEAR (buffer.getSample (1, 1000), c.expectedRight, 1e-4f) << c.link;
        EXPECT_NEAR (buffer.getSample (0, 1144), 0.96605f, 1e-4f) << "the peak itself leaves at the ceiling";
    }
}

TEST (BuiltinLimiter, NoOutputSamplePassesTheCeiling)
{
    const int frames = 48000, block = 512;
    const auto input = harshProgram (frames);

    // The gain law alone, applied when the delayed sample leaves, lets peaks through: the gain
    // has partly recovered by the time the peak that lowered it comes out of the ring.
    {
        auto unheld = input;
        LimiterModel { false }.run (limiterDefaults(), unheld, block, 48000.0);
        double worst = 0;
        for (auto& ch : unheld)
            for (double v : ch)
                worst = std::max (worst, std::abs (v));
        EXPECT_GT (worst, 0.96605 * 1.02);
    }

    struct Case { const char* what; Params changes; };
    const Case cases[] = {
        { "defaults", {} },
        { "fast release, short look-ahead", { { "release", 10 }, { "lookahead", 0 } } },
        { "unlinked, long look-ahead, no true peak", { { "link", 0 }, { "lookahead", 2 }, { "truePeak", 0 } } },
        { "half link, makeup, auto release", { { "link", 0.5f }, { "makeup", 12 }, { "autoRelease", 1 } } },
        { "soft clip, low ceiling", { { "softClip", 1 }, { "ceiling", -12 } } },
    };
    for (const auto& c : cases)
    {
        auto p = limiterDefaults();
        for (const auto& [id, value] : c.changes)
            p[id] = value;
        auto device = make ("limiter");
        for (const auto& [id, value] : p)
            set (*device, id, value);
        auto buffer = toBuffer (input);
        run (*device, buffer, block);

        const float ceiling = std::pow (10.0f, p["ceiling"] / 20.0f);
        EXPECT_LE (std::max (peak (buffer, 0, 0, frames), peak (buffer, 1, 0, frames)), ceiling * (1.0f + 1e-5f)) << c.what;

        // The model gets the input rounded to float, as the device does, so the difference
        // measured comes from the processing.
        auto expected = input;
        for (auto& ch : expected)
            for (auto& v : ch)
                v = (float) v;
        LimiterModel {}.run (p, expected, block, 48000.0);
        double worst = 0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < frames; ++i)
                worst = std::max (worst, std::abs (buffer.getSample (ch, i) - expected[(size_t) ch][(size_t) i]));
        EXPECT_LT (worst, 3e-4) << c.what;
    }
}

TEST (BuiltinClipper, CurveAndMix)
{
    struct Case { Params p; float in; float out; };
    const Params defaults { { "threshold", -1 }, { "softness", 0.35f }, { "ceiling", 0 }, { "input", 0 }, { "dryWet", 1 } };
    auto with = [&] (Params changes) { auto p = defaults; for (auto& [k, v] : changes) p[k] = v; return p; };
    // The threshold of -1 dB is 0.89125, and the soft part of the curve starts at 0.72414. Above
    // the threshold the curve is flat: 1.0 and 2.0 both give 0.72414 + 0.16711 * tanh(1.35) =
    // 0.87020. With softness 0 the limit is the lower of threshold and ceiling. The dry part is
    // taken before the input gain, so 0.7 at dryWet 0 comes back as 0.7 despite 12 dB of input.
    const Case cases[] = {
        { defaults, 0.5f, 0.5f },
        { defaults, 1.0f, 0.87020f },
        { defaults, 2.0f, 0.87020f },
        { defaults, -2.0f, -0.87020f },
        { defaults, 0.8f, 0.72414f + 0.16711f * std::tanh (1.35f * (0.8f - 0.72414f) / 0.16711f) },
        { with ({ { "softness", 0 } }), 0.95f, 0.89125f },
        { with ({ { "softness", 0 }, { "ceiling", -6 } }), 0.95f, 0.50119f },
        { with ({ { "softness", 0 }, { "threshold", -12 }, { "ceiling", -3 } }), 0.9f, 0.25119f },
        { with ({ { "dryWet", 0 }, { "input", 12 } }), 0.7f, 0.7f },
        { with ({ { "dryWet", 0.5f }, { "softness", 0 } }), 2.0f, 0.5f * 2.0f + 0.5f * 0.89125f },
        { with ({ { "input", -12 } }), 0.5f, 0.5f * 0.25119f },
    };
    for (const auto& c : cases)
    {
        auto device = make ("clipper");
        for (const auto& [id, value] : c.p)
            set (*device, id, value);
        juce::AudioBuffer<float> buffer (3, 4);
        for (int ch = 0; ch < 3; ++ch)
            for (int i = 0; i < 4; ++i)
                buffer.setSample (ch, i, c.in);
        run (*device, buffer);
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR (buffer.getSample (ch, 3), c.out, 2e-5f) << c.in << " channel " << ch;
    }
}

TEST (BuiltinLimiter, CeilingHoldsWhileTheLookaheadChanges)
{
    const int frames = 48000, block = 256;
    const auto input = harshProgram (frames);
    auto device = make ("limiter", 48000.0, block);
    // A 10 ms release lets the gain recover quickly, so a reduction held for too few samples would
    // show as an overshoot.
    set (*device, "release", 10);
    auto buffer = toBuffer (input);
    juce::MidiBuffer midi;
    // The delays step through 72, 288, 144, 288, 72 and 144 samples. When the delay grows, samples
    // that entered 288 steps ago come out, and the reductions they called for must still be in
    // force.
    const int order[] = { 0, 2, 1, 2, 0, 1 };
    for (int start = 0, n = 0; start < frames; start += block, ++n)
    {
        set (*device, "lookahead", (float) order[n % 6]);
        // The view shares memory with buffer, so the result lands in place. The last block has 128
        // samples, since 48000 is not a multiple of 256.
        juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), 2, start, std::min (block, frames - start));
        device->processBlock (view, midi);
    }
    EXPECT_LE (std::max (peak (buffer, 0, 0, frames), peak (buffer, 1, 0, frames)), 0.96605f * (1.0f + 1e-5f));
}
