// Beat Repeat: the worked numbers at the defaults (trigger times, repeat length and delay), the
// mix modes, chance, triplets, the frozen countdown, the ceiling on a gliding pitch, and the
// device against a model of its formulas.

#include "builtin/effects2/BuiltinBeatRepeatProcessor.h"
#include "support/BuiltinTestSupport.h"
#include "support/LcgModel.h"

using namespace builtintest;

namespace
{
Params repeatDefaults()
{
    return { { "interval", 4 }, { "offset", 0 }, { "chance", 1 }, { "grid", 1 }, { "gate", 1 }, { "pitch", 0 },
             { "pitchDecay", 0 }, { "variation", 0 }, { "mixMode", 0 }, { "volume", 1 }, { "decay", 0 }, { "repeat", 1 },
             { "filterOn", 0 }, { "filterFreq", 2000 }, { "filterWidth", 8 }, { "noTriplets", 0 } };
}

/** Beat Repeat from its formulas. The counters that decide which sample plays (the countdown,
    the slice length, the read phase and the pitch time) follow the formulas in single precision,
    as the device's do, since a rounding there moves a repeat by a whole sample; the audio path is
    in double precision. `ceiling` is the highest pitch in semitones (none when infinite);
    `steps` counts the read advances of the sample that made the most, and a run stops at a sample
    that asks for maxSteps. State carries over from one run to the next. */
struct RepeatModel
{
    explicit RepeatModel (double rate = 48000) : sr (rate), N ((int) (4 * rate) + 8)
    {
        line[0].assign ((size_t) N, 0.0);
        line[1].assign ((size_t) N, 0.0);
        Ls = (int) (0.125 * sr);
        C = (float) sr;
    }

    void run (const Params& p, Signal& io, size_t from, size_t to, double bpm = 120, float ceiling = BuiltinBeatRepeatProcessor::maxPitchSemitones)
    {
        auto on = [&] (const char* id) { return p.at (id) >= 0.5f; };
        if (! on ("repeat"))
        {
            for (size_t n = from; n < to; ++n)
            {
                line[0][(size_t) W] = io[0][n];
                line[1][(size_t) W] = io[1][n];
                W = (W + 1) % N;
            }
            G = 1;
            active = false;
            return;
        }
        const float intervals[7] = { 0.25f, 0.5f, 1, 2, 4, 8, 16 }, grids[8] = { 0.5f, 1, 2, 3, 4, 6, 8, 16 };
        const float fsr = (float) sr, b = (float) (60.0 / bpm);
        const float I = intervals[(int) p.at ("interval")] * b * (1.0f + p.at ("offset") / 100.0f) * fsr;
        int gi = (int) p.at ("grid");
        if (on ("noTriplets") && (gi == 3 || gi == 5))
            gi -= 1;
        const int L0 = std::min (std::max ((int) (b * grids[gi] / 4.0f * fsr), 32), N - 2);
        const double k = 1 - 0.3 * p.at ("decay"), a = std::exp (-2 * M_PI * p.at ("filterFreq") / sr);
        const float variation = p.at ("variation");
        const int mode = (int) p.at ("mixMode");

        for (size_t n = from; n < to; ++n)
        {
            const double xL = io[0][n], xR = io[1][n];
            line[0][(size_t) W] = xL;
            line[1][(size_t) W] = xR;
            W = (W + 1) % N;
            C -= 1;
            if (C <= 0)
            {
                C = I;
                if (draw() <= p.at ("chance"))
                {
                    triggers.push_back ((int) n);
                    Ls = L0;
                    if (variation > 0.001f)
                    {
                        const int v = L0 + (int) ((2 * draw() - 1) * variation * (float) L0 * 0.5f);
                        Ls = v < 32 ? 32 : std::min (v, N - 2);
                    }
                    R = (((W - Ls + (int) (draw() * variation * (float) Ls)) % N) + N) % N;
                    active = true;
                    Q = p.at ("gate") * (float) Ls;
                    G = 1;
                    P = 0;
                    tau = 0;
                }
            }
            double yL = 0, yR = 0;
            if (active && Q > 0)
            {
                P += std::exp2 (std::min (p.at ("pitch") + 12 * p.at ("pitchDecay") * tau, ceiling) / 12);
                long advanced = 0;
                while (P >= 1)
                {
                    if (advanced == maxSteps)
                    {
                        steps = maxSteps; // runaway: the device would never finish this sample
                        return;
                    }
                    R = (R + 1) % N;
                    if (R % Ls == 0)
                        G *= k;
                    P -= 1;
                    tau += 1.0f / (float) Ls;
                    ++advanced;
                }
                steps = std::max (steps, advanced);
                yL = line[0][(size_t) R] * G * p.at ("volume");
                yR = line[1][(size_t) R] * G * p.at ("volume");
                if (on ("filterOn"))
                {
                    fL = (1 - a) * yL + a * fL;
                    fR = (1 - a) * yR + a * fR;
                    yL = fL;
                    yR = fR;
                }
                Q -= 1;
            }
            const bool gated = active && Q > 0;
            io[0][n] = mode == 1 ? yL : (mode == 2 ? (gated ? yL : xL) : xL + yL);
            io[1][n] = mode == 1 ? yR : (mode == 2 ? (gated ? yR : xR) : xR + yR);
        }
    }

    /** One draw of the generator, in single precision as the device uses it. */
    float draw() { return (float) random.uniform(); }

    double sr;
    int N, W = 0, R = 0, Ls;
    std::vector<double> line[2];
    bool active = false;
    double G = 1, fL = 0, fR = 0;
    float P = 0, tau = 0, C, Q = 0;
    LcgModel random { (uint64_t) BuiltinBeatRepeatProcessor::resetSeed };
    std::vector<int> triggers;
    long steps = 0;
    static constexpr long maxSteps = 10000000;
};

/** A device as reset() leaves it, its draws starting from the reset seed. */
std::unique_ptr<juce::AudioProcessor> repeatDevice (const Params& p)
{
    auto device = makeWith ("beat-repeat", p);
    device->reset();
    return device;
}

/** Noise whose level changes every 1000 samples, rounded to float. */
Signal noise (int frames)
{
    juce::Random random (3);
    Signal s (2, std::vector<double> ((size_t) frames));
    for (int i = 0; i < frames; ++i)
        for (auto& ch : s)
            ch[(size_t) i] = (float) ((0.2 + 0.6 * ((i / 1000) % 3) / 2.0) * (random.nextFloat() * 2 - 1));
    return s;
}
} // namespace

TEST (BuiltinBeatRepeat, DefaultsRepeatTheLastSixteenthEveryTwoSeconds)
{
    // 120 BPM, interval "1" (four beats, 96000 samples), grid "1/16" (6000 samples): the first
    // trigger test is one second (48000 samples) after preparation, at sample 47999, then every
    // 96000. Each repeat lasts 6000 samples and adds the input delayed by 5998.
    const int frames = 48000 * 4;
    const auto input = noise (frames);
    auto buffer = toBuffer (input);
    auto device = make ("beat-repeat");
    run (*device, buffer);
    for (int n = 0; n < frames; ++n)
    {
        const bool repeating = (n >= 47999 && n < 47999 + 6000) || (n >= 143999 && n < 143999 + 6000);
        const float x = (float) input[0][(size_t) n];
        const float expected = repeating ? x + (float) input[0][(size_t) (n - 5998)] : x;
        ASSERT_EQ (buffer.getSample (0, n), expected) << n;
    }
}

TEST (BuiltinBeatRepeat, MatchesTheModel)
{
    struct Case { const char* what; Params changes; double bpm = 120; int frames = 48000 * 5; };
    const Case cases[] = {
        { "defaults", {} },
        { "quarter interval, eighth-triplet grid, half gate", { { "interval", 2 }, { "grid", 3 }, { "gate", 0.5f } } },
        { "no triplets turns the eighth triplet into an eighth", { { "interval", 2 }, { "grid", 3 }, { "noTriplets", 1 } } },
        { "offset, half chance", { { "interval", 1 }, { "offset", 30 }, { "chance", 0.5f } } },
        { "variation", { { "interval", 2 }, { "grid", 4 }, { "variation", 0.8f } } },
        { "up a fifth", { { "interval", 2 }, { "grid", 6 }, { "pitch", 7 } } },
        { "down an octave, gliding up, decaying gain", { { "interval", 3 }, { "grid", 6 }, { "pitch", -12 }, { "pitchDecay", 0.7f }, { "decay", 0.6f } } },
        { "filtered, quieter, Insert", { { "interval", 2 }, { "filterOn", 1 }, { "filterFreq", 500 }, { "volume", 0.5f }, { "mixMode", 1 } } },
        { "Gate", { { "interval", 2 }, { "grid", 4 }, { "gate", 0.7f }, { "mixMode", 2 } } },
        { "the play head's 100 BPM, a whole-note grid", { { "interval", 5 }, { "grid", 7 } }, 100 },
        { "the 1/32 grid is at least 32 samples long at any tempo", { { "interval", 0 }, { "grid", 0 } }, 20000 },
    };
    for (const auto& c : cases)
    {
        const auto p = withChanges (repeatDefaults(), c.changes);
        auto device = repeatDevice (p);
        TempoHead head (c.bpm);
        device->setPlayHead (&head);
        auto expected = noise (c.frames);
        auto buffer = toBuffer (expected);
        run (*device, buffer, 700);
        RepeatModel model;
        model.run (p, expected, 0, (size_t) c.frames, c.bpm);
        EXPECT_FALSE (model.triggers.empty()) << c.what;
        EXPECT_LT (maxDifference (buffer, expected), 1e-5) << c.what;
        device->setPlayHead (nullptr);
    }
}

TEST (BuiltinBeatRepeat, ChanceAndModesBetweenRepeats)
{
    // Interval and grid of a sixteenth (6000 samples) with half gate, in "Insert": every repeat
    // is 3000 samples of sound and 3000 of silence, so the sounding stretches count the repeats.
    const int frames = 48000 * 3;
    const auto input = noise (frames);
    auto repeatsHeard = [] (const juce::AudioBuffer<float>& b) {
        int count = 0, silent = 1000;
        for (int n = 0; n < b.getNumSamples(); ++n)
        {
            if (b.getSample (0, n) != 0.0f && silent >= 1000)
                ++count;
            silent = b.getSample (0, n) == 0.0f ? silent + 1 : 0;
        }
        return count;
    };
    struct Case { const char* what; float chance; int triggers; };
    const Case cases[] = {
        { "chance 1 always repeats", 1.0f, 1 + (frames - 48000) / 6000 },
        { "chance 0 never does", 0.0f, 0 },
        { "chance 0.5 repeats as the draws say", 0.5f, -1 },
    };
    for (const auto& c : cases)
    {
        const auto p = withChanges (repeatDefaults(), { { "interval", 0 }, { "gate", 0.5f }, { "mixMode", 1 }, { "chance", c.chance } });
        auto device = repeatDevice (p);
        auto buffer = toBuffer (input);
        run (*device, buffer);
        auto expected = input;
        RepeatModel model;
        model.run (p, expected, 0, (size_t) frames);
        if (c.triggers >= 0)
            EXPECT_EQ (repeatsHeard (buffer), c.triggers) << c.what;
        EXPECT_EQ (repeatsHeard (buffer), (int) model.triggers.size()) << c.what;
    }

    // Between repeats "Insert" is silent and "Gate" is the input.
    for (int mode : { 1, 2 })
    {
        auto device = repeatDevice (withChanges (repeatDefaults(), { { "mixMode", (float) mode } }));
        auto buffer = toBuffer (input);
        run (*device, buffer);
        for (int n = 0; n < 47999; ++n)
            ASSERT_EQ (buffer.getSample (0, n), mode == 1 ? 0.0f : (float) input[0][(size_t) n]) << mode << " at " << n;
        EXPECT_GT (rms (buffer, 0, 47999, 47999 + 5998), 0.05f) << "the repeat plays in mode " << mode;
    }
}

TEST (BuiltinBeatRepeat, RepeatOffPassesTheInputAndFreezesTheCountdown)
{
    // On for 0.5 s, off for 2 s (the input passes, the ring keeps recording), on again: the first
    // trigger comes after one second of "on" time, at 1.5 s + 0.5 s = sample 119999.
    const int frames = 48000 * 4;
    const auto input = noise (frames);
    auto buffer = toBuffer (input);
    auto expected = input;
    auto device = repeatDevice (repeatDefaults());
    RepeatModel model;
    const int bounds[4] = { 0, 24000, 120000 - 24000, frames };
    for (int s = 0; s < 3; ++s)
    {
        const auto p = withChanges (repeatDefaults(), { { "repeat", s == 1 ? 0.0f : 1.0f } });
        set (*device, "repeat", p.at ("repeat"));
        juce::AudioBuffer<float> segment (buffer.getArrayOfWritePointers(), 2, bounds[s], bounds[s + 1] - bounds[s]);
        run (*device, segment);
        model.run (p, expected, (size_t) bounds[s], (size_t) bounds[s + 1]);
    }
    for (int n = 24000; n < 96000; ++n)
        ASSERT_EQ (buffer.getSample (0, n), (float) input[0][(size_t) n]) << n;
    ASSERT_EQ (model.triggers.size(), 1u);
    EXPECT_EQ (model.triggers[0], 48000 + 72000 - 1);
    EXPECT_LT (maxDifference (buffer, expected), 1e-6);
}

TEST (BuiltinBeatRepeat, AGlidingPitchIsHeldAtItsCeilingSoTheBlockEnds)
{
    // Pitch +12 with full pitch decay: r = 2^(1 + τ) and τ grows by r/Ls per sample, so the read
    // rate runs away about 0.72 slices into a repeat. Without a ceiling one sample asks for more
    // read steps than any block can take (the model stops counting at 10^7; in single precision
    // the count never ends once the read phase passes 2^24).
    const auto p = withChanges (repeatDefaults(), { { "pitch", 12 }, { "pitchDecay", 1 }, { "grid", 4 } });
    const int frames = 48000 + 12000 * 2;
    const auto input = noise (frames);
    auto runaway = input;
    RepeatModel unbounded;
    unbounded.run (p, runaway, 0, (size_t) frames, 120, std::numeric_limits<float>::infinity());
    EXPECT_EQ (unbounded.steps, RepeatModel::maxSteps);

    auto device = repeatDevice (p);
    auto buffer = toBuffer (input);
    run (*device, buffer);
    auto expected = input;
    RepeatModel model;
    model.run (p, expected, 0, (size_t) frames);
    EXPECT_LE (model.steps, 16);
    EXPECT_LT (maxDifference (buffer, expected), 1e-5);
}
