// Grain Delay: the Hann-windowed grain in closed form, the first grain, spray, the line's hold
// at N - 2, and the whole device, random draws included, against a double-precision model.

#include "builtin/effects2/BuiltinGrainDelayProcessor.h"
#include "support/BuiltinTestSupport.h"
#include "support/LcgModel.h"

using namespace builtintest;

namespace
{
Params grainDefaults()
{
    return { { "delay", 0.15f }, { "spray", 0.2f }, { "pitch", 0 }, { "randomPitch", 0 }, { "feedback", 0.2f },
             { "mix", 0.4f }, { "frequency", 20 }, { "sync", 0 }, { "syncDiv", 3 } };
}

/** A device as reset() leaves it: its draws start from the reset seed. */
std::unique_ptr<juce::AudioProcessor> grainDevice (const Params& p)
{
    auto device = makeWith ("grain-delay", p);
    device->reset();
    return device;
}

/** Grain Delay in double precision, with the grain phase accumulated in single precision as
    its formula is (its rounding shifts grain boundaries by samples over a few seconds). */
void grainModel (const Params& p, Signal& io, double sr, double bpm)
{
    const int N = (int) (1.5 * sr) + 8;
    const int sixteenths[8] = { 1, 2, 3, 4, 6, 8, 12, 16 };
    std::vector<double> line[2] = { std::vector<double> ((size_t) N), std::vector<double> ((size_t) N) };
    int W = 0;
    float phi = 0;
    double r = 1, S = 0;
    LcgModel random { (uint64_t) BuiltinGrainDelayProcessor::resetSeed };
    const double t = p.at ("sync") >= 0.5f ? sixteenths[(int) p.at ("syncDiv")] / 4.0 * 60 / bpm : p.at ("delay");
    const double T = t * sr, Sp = p.at ("spray") * 0.05 * sr, Lg = std::max (0.03 * sr, 32.0);
    const float inc = p.at ("frequency") / (float) sr;
    const double fb = p.at ("feedback"), mix = p.at ("mix");
    auto held = [N] (double v) { return v < 1 ? 1.0 : std::min (v, (double) N - 2); };
    for (size_t n = 0; n < io[0].size(); ++n)
    {
        phi += inc;
        if (phi >= 1)
        {
            phi -= 1;
            const double u1 = random.uniform(), u2 = random.uniform();
            S = (2 * u1 - 1) * Sp;
            r = std::pow (2.0, (p.at ("pitch") + p.at ("randomPitch") * (2 * u2 - 1)) / 12);
        }
        const double d = held (held (T + S) + Lg * phi * (r - 1));
        const int i = (int) d;
        const double f = d - i, w = 0.5 - 0.5 * std::cos (2 * M_PI * phi);
        double e[2];
        for (int ch = 0; ch < 2; ++ch)
        {
            const double g = line[ch][(size_t) ((W - i + N) % N)] * (1 - f) + line[ch][(size_t) ((W - i - 1 + N) % N)] * f;
            e[ch] = w * g;
            line[ch][(size_t) W] = io[(size_t) ch][n] + fb * e[ch];
            io[(size_t) ch][n] = (1 - mix) * io[(size_t) ch][n] + mix * e[ch];
        }
        W = (W + 1) % N;
    }
}

/** The grain phase after each sample, accumulated in single precision from 0. */
std::vector<double> phases (int frames, float frequency)
{
    std::vector<double> out ((size_t) frames);
    float phi = 0;
    for (auto& v : out)
    {
        phi += frequency / 48000.0f;
        if (phi >= 1)
            phi -= 1;
        v = phi;
    }
    return out;
}
} // namespace

TEST (BuiltinGrainDelay, WithoutTranspositionTheWetSignalIsTheDelayedInputUnderAHannTremolo)
{
    // r = 1 and S = 0: the grain delay is constant, so the wet signal is w(φ)·x(n − T), where
    // w = 0.5 − 0.5·cos 2πφ. Before the first grain ends (20 Hz: 2400 samples) this holds whatever
    // the spray and pitch, since the first grain has r = 1 and S = 0.
    struct Case { const char* what; Params changes; int frames; };
    const Case cases[] = {
        { "no spray, no pitch", { { "spray", 0 } }, 48000 },
        { "spray 0 ignores the draws", { { "spray", 0 }, { "frequency", 47 } }, 48000 },
        { "first grain with spray and pitch", { { "spray", 1 }, { "pitch", 12 }, { "randomPitch", 12 } }, 2390 },
    };
    for (const auto& c : cases)
    {
        const auto p = withChanges (grainDefaults(), withChanges ({ { "delay", 0.01f }, { "feedback", 0 }, { "mix", 1 } }, c.changes));
        auto device = grainDevice (p);
        auto buffer = sine (1000, 0.5f, c.frames);
        run (*device, buffer);
        const auto phi = phases (c.frames, p.at ("frequency"));
        double worst = 0;
        for (int n = 480; n < c.frames; ++n)
        {
            const double w = 0.5 - 0.5 * std::cos (2 * M_PI * phi[(size_t) n]);
            const double delayed = (float) (0.5 * std::sin (2 * M_PI * 1000 * (n - 480) / 48000.0));
            worst = std::max (worst, std::abs (buffer.getSample (0, n) - w * delayed));
        }
        EXPECT_LT (worst, 1e-5) << c.what;
        EXPECT_EQ (peak (buffer, 0, 0, 480), 0.0f) << c.what;
    }
}

TEST (BuiltinGrainDelay, LongSyncedTimesAreHeldAtTheEndOfTheLine)
{
    // "1" at 60 BPM asks for 4 s; the 1.5 s line (72008 samples) holds it at 72006. At 1 Hz the
    // grain window is fully open there.
    auto device = grainDevice (withChanges (grainDefaults(), { { "sync", 1 }, { "syncDiv", 7 }, { "spray", 0 }, { "frequency", 1 },
                                                        { "feedback", 0 }, { "mix", 1 } }));
    TempoHead head (60);
    device->setPlayHead (&head);
    auto buffer = impulseBuffer (72100);
    run (*device, buffer);
    const double w = 0.5 - 0.5 * std::cos (2 * M_PI * phases (72007, 1.0f)[72006]);
    EXPECT_NEAR (buffer.getSample (0, 72006), w, 1e-6);
    EXPECT_EQ (peak (buffer, 0, 0, 72006), 0.0f);
    EXPECT_EQ (device->getTailLengthSeconds(), 4.0);
    device->setPlayHead (nullptr);
}

TEST (BuiltinGrainDelay, MatchesTheModel)
{
    struct Case { const char* what; Params changes; double bpm; double tolerance = 1e-4; };
    const Case cases[] = {
        { "defaults", {}, 120 },
        { "up a fifth with random pitch, much feedback", { { "pitch", 7 }, { "randomPitch", 3 }, { "feedback", 0.9f } }, 120 },
        { "down an octave, full spray, slow grains", { { "pitch", -12 }, { "spray", 1 }, { "frequency", 1 } }, 120 },
        { "fast grains, short delay", { { "frequency", 80 }, { "delay", 0.01f }, { "randomPitch", 12 } }, 120 },
        { "synced at the play head's tempo", { { "sync", 1 }, { "syncDiv", 4 }, { "pitch", 5 } }, 100 },
        // Float read positions near 72000 samples resolve 1/128 of a sample.
        { "synced beyond the line", { { "sync", 1 }, { "syncDiv", 7 }, { "pitch", 12 }, { "mix", 1 } }, 60, 1e-3 },
    };
    for (const auto& c : cases)
    {
        const auto p = withChanges (grainDefaults(), c.changes);
        auto device = grainDevice (p);
        TempoHead head (c.bpm);
        device->setPlayHead (&head);
        auto expected = burst (96000, 24000);
        auto buffer = toBuffer (expected);
        run (*device, buffer, 401);
        grainModel (p, expected, 48000, c.bpm);
        EXPECT_LT (maxDifference (buffer, expected), c.tolerance) << c.what;
        device->setPlayHead (nullptr);
    }
}

TEST (BuiltinGrainDelay, ResetRestartsTheSameGrains)
{
    const auto p = withChanges (grainDefaults(), { { "randomPitch", 12 }, { "spray", 1 } });
    auto a = grainDevice (p), b = grainDevice (p);
    auto first = toBuffer (burst (24000, 24000)), second = first;
    run (*a, first);
    run (*b, second);
    for (int i = 0; i < 24000; ++i)
        ASSERT_EQ (first.getSample (0, i), second.getSample (0, i)) << i;
}
