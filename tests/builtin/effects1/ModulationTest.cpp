// Chorus-Ensemble, Phaser-Flanger and Auto Pan-Tremolo against double-precision models.

#include "support/BuiltinTestSupport.h"

#include <functional>
#include <map>

using namespace builtintest;

namespace
{
using Signal = std::vector<std::vector<double>>;

// Compares chorus, phaser, flanger, pan and tremolo devices with double-precision models.
// MatchesModels reads a device's defaults, applies a case's changes to both sides, runs the same
// tone bursts through each and bounds the largest difference. The models work in place on two
// channels, starting from zeroed state. The chorus and the flanger share fracRead, which
// interpolates between two samples of a circular buffer. A second test checks a worked level and
// one-channel use.
double fracRead (const std::vector<double>& buf, int pos, double d)
{
    const int len = (int) buf.size();
    // The limits keep n and n + 1 inside the buffer. The lowest delay is 1 because the models read
    // before they write the slot at pos, which still holds the oldest sample.
    d = juce::jlimit (1.0, (double) len - 2, d);
    const int n = (int) std::floor (d);
    const double f = d - n;
    // The second % brings negative indices back into range: with 2408 slots, pos 0 and k 1 give
    // slot 2407.
    auto at = [&] (int k) { return buf[(size_t) (((pos - k) % len + len) % len)]; };
    return (1 - f) * at (n) + f * at (n + 1);
}

void chorusModel (const Params& p, Signal& io, double fs)
{
    const int len = (int) std::floor (0.05 * fs) + 8;
    std::vector<double> line[2] = { std::vector<double> ((size_t) len), std::vector<double> ((size_t) len) };
    const bool ens = p.at ("mode") >= 0.5f;
    const int V = ens ? 4 : 2;
    // These are milliseconds. At amount 1 the ensemble sweeps from 10 to 18 ms and its last voice
    // adds 5.1 ms, well inside the 50 ms line.
    const double base = ens ? 10 : 8, depth = (ens ? 8 : 6) * p.at ("amount");
    const double w = std::exp (-2 * M_PI * (8000 - 6000 * p.at ("warmth")) / fs), K = 1 + 0.35 * p.at ("warmth");
    const double width = p.at ("width"), fb = p.at ("feedback"), mix = p.at ("mix");
    double phase = 0, lp[2] = { 0, 0 };
    int pos = 0;
    for (size_t i = 0; i < io[0].size(); ++i)
    {
        double sum[2] = { 0, 0 };
        for (int j = 0; j < V; ++j)
        {
            const double dL = (base + depth * (0.5 + 0.5 * std::sin (2 * M_PI * ((double) j / V + phase))) + 1.7 * j) * 0.001 * fs;
            sum[0] += fracRead (line[0], pos, dL);
            // The right channel reads later by a number of samples, not milliseconds: 1.5 plus 3.5
            // for voice 0 at full width.
            sum[1] += fracRead (line[1], pos, dL + 1.5 + width * (3.5 + 0.8 * j));
        }
        double wet[2];
        for (int ch = 0; ch < 2; ++ch)
            wet[ch] = lp[ch] = w * lp[ch] + (1 - w) * std::tanh (K * sum[ch] / V);
        // Narrowing happens before the feedback is stored, so the width shapes later repeats too.
        if (width < 0.999)
        {
            const double mid = 0.5 * (wet[0] + wet[1]);
            for (auto& v : wet)
                v = mid + (v - mid) * width;
        }
        for (int ch = 0; ch < 2; ++ch)
        {
            // The line must be written before the next statement replaces the input in io.
            line[ch][(size_t) pos] = io[(size_t) ch][i] + wet[ch] * fb;
            io[(size_t) ch][i] = io[(size_t) ch][i] * (1 - mix) + wet[ch] * mix;
        }
        phase += p.at ("rate") / fs;
        if (phase >= 1)
            phase -= 1;
        pos = (pos + 1) % len;
    }
}

void phaserFlangerModel (const Params& p, Signal& io, double fs)
{
    // The poles setting 0 to 3 means 2, 4, 6 or 8 stages.
    const int P = 2 * ((int) p.at ("poles") + 1);
    const double inc = p.at ("rate") / fs, amount = p.at ("amount"), fb = p.at ("feedback"), mix = p.at ("mix");
    double phase = 0;
    if (p.at ("mode") >= 0.5f)
    {
        const int len = (int) std::floor (0.02 * fs) + 8;
        std::vector<double> line[2] = { std::vector<double> ((size_t) len), std::vector<double> ((size_t) len) };
        // The flanger has no stages, so the setting scales its feedback instead, from 0.6625 at
        // two poles to 1 at eight.
        const double u = 0.55 + 0.45 * P / 8.0;
        int pos = 0;
        for (size_t i = 0; i < io[0].size(); ++i)
        {
            const double d = (0.5 + 4.5 * amount * (0.5 + 0.5 * std::sin (2 * M_PI * phase))) * 0.001 * fs;
            const double wet[2] = { fracRead (line[0], pos, d), fracRead (line[1], pos, d + 0.7) };
            phase += inc;
            if (phase >= 1)
                phase -= 1;
            for (int ch = 0; ch < 2; ++ch)
            {
                line[ch][(size_t) pos] = io[(size_t) ch][i] + wet[ch] * fb * u;
                io[(size_t) ch][i] = io[(size_t) ch][i] * (1 - mix) + wet[ch] * mix;
            }
            pos = (pos + 1) % len;
        }
        return;
    }
    const double J = 0.85 * (0.3 + 0.7 * amount);
    double state[2][8] {}, last[2] = { 0, 0 };
    for (size_t i = 0; i < io[0].size(); ++i)
    {
        const double lfo = 0.5 + 0.5 * std::sin (2 * M_PI * phase);
        phase += inc;
        if (phase >= 1)
            phase -= 1;
        for (int ch = 0; ch < 2; ++ch)
        {
            // The feedback is the cascade's output from the previous sample, since the current one
            // depends on x.
            double x = io[(size_t) ch][i] + fb * last[ch];
            for (int s = 0; s < P; ++s)
            {
                // With amount 1 the first stage's coefficient moves between 0.1 and 0.95 and the
                // eighth's between 0.24 and 0.81, so the stages are spread at both ends of the
                // sweep. The limit below 1 keeps the stage's recursion stable.
                const double a = juce::jlimit (0.05, 0.98, J * lfo + 0.1 + 0.04 * s * (0.5 - lfo));
                // This is a first-order all-pass: state carries x - a * y to the next sample, so
                // at a steady coefficient the phase turns and the level is kept.
                const double y = a * x + state[ch][s];
                state[ch][s] = x - a * y;
                x = y;
            }
            for (int s = P; s < 8; ++s)
                state[ch][s] *= 0.9;
            last[ch] = x;
            io[(size_t) ch][i] = io[(size_t) ch][i] * (1 - mix) + x * mix;
        }
    }
}

double autoPanWave (int shape, double p)
{
    auto frac = [] (double x) { return x - std::floor (x); };
    auto tri = [] (double f) { return f < 0.5 ? 4 * f - 1 : 3 - 4 * f; };
    const double f = frac (p);
    switch (shape)
    {
        case 1: return tri (f);
        case 2: return 2 * f - 1;
        case 3: return 1 - 2 * f;
        case 4: return f < 0.5 ? 1 : -1;
        case 5: return std::floor (8 * f) * 0.25 - 1;
        // The triangle takes p before wrapping. For the right channel p may pass 1: 1.2 gives
        // frac(1.644) = 0.644, while the wrapped 0.2 would give 0.274.
        case 6: return 0.7 * std::sin (2 * M_PI * f) + 0.3 * tri (frac (1.37 * p));
        default: return std::sin (2 * M_PI * f);
    }
}

void autoPanModel (const Params& p, Signal& io, double fs)
{
    const double attack = p.at ("attack");
    // An attack of 0 is kept out of the division and leaves c at 0, which turns the envelope off
    // further down.
    const double c = attack > 0 ? std::exp (-1 / (attack * 0.001 * fs)) : 0.0, cx = std::exp (-2 * M_PI * 600 / fs);
    const bool trem = p.at ("mode") >= 0.5f;
    const double ws = p.at ("waveShape");
    auto lfo = [&] (double ph) {
        double v = autoPanWave ((int) p.at ("shape"), ph);
        // Raising the magnitude to 1 - 0.85 * ws bends the wave: ws 0.7 turns 0.5 into 0.755, and
        // ws -0.5 turns it into 0.372. The sign is put back afterwards, because pow of a negative
        // base with a fractional exponent is NaN.
        if (ws != 0)
            v = std::copysign (std::pow (std::abs (v), 1 - 0.85 * ws), v);
        return p.at ("invert") >= 0.5f ? -v : v;
    };
    // The phase runs in single precision like the device's: the waves jump at wrap points, and
    // a wrap one sample apart would dominate the comparison.
    float phase = 0;
    double env = 0, lp[2] = { 0, 0 };
    for (size_t i = 0; i < io[0].size(); ++i)
    {
        const double lL = lfo (phase), lR = lfo ((double) (phase + p.at ("phase")));
        phase += (float) (p.at ("rate") / (float) fs);
        if (phase >= 1)
            phase -= 1;
        double depth = p.at ("amount");
        if (c > 0)
        {
            // One envelope follows the louder channel, and depth reaches its full amount once the
            // envelope is 0.25 or more, so quiet passages are modulated less.
            env = (1 - c) * std::max (std::abs (io[0][i]), std::abs (io[1][i])) + c * env;
            depth *= juce::jlimit (0.0, 1.0, 4 * env);
        }
        for (int ch = 0; ch < 2; ++ch)
        {
            double& x = io[(size_t) ch][i];
            if (! trem)
            {
                x *= std::max (0.0, 1 - depth * (0.5 - 0.5 * (ch == 0 ? lL : lR)));
                continue;
            }
            // The tremolo uses the left wave for both channels and in the opposite sense to
            // panning: a peak of the wave gives the lowest gain.
            const double g = 1 - depth * (0.5 + 0.5 * lL);
            if (p.at ("harmonic") >= 0.5f)
            {
                // The signal is split at 600 Hz, and the low band rises while the rest falls. At
                // depth 0 the two add up to x again.
                lp[ch] = cx * lp[ch] + (1 - cx) * x;
                x = lp[ch] * (1 - depth * (0.5 - 0.5 * lL)) + (x - lp[ch]) * g;
            }
            else
                x *= p.at ("vintage") >= 0.5f ? std::tanh (1.4 * g) : g;
        }
    }
}

Signal toneBursts (int frames)
{
    Signal s (2, std::vector<double> ((size_t) frames));
    for (int i = 0; i < frames; ++i)
    {
        // The level switches between full and a tenth after each 6000 samples, which makes the
        // attack envelope rise and fall.
        const double t = i / 48000.0, env = (i / 6000) % 2 == 0 ? 1.0 : 0.1;
        s[0][(size_t) i] = (float) (env * 0.5 * std::sin (2 * M_PI * 330 * t));
        s[1][(size_t) i] = (float) (env * 0.4 * std::sin (2 * M_PI * 190 * t + 1));
    }
    return s;
}

struct Case
{
    const char* kind;
    Params p;
    std::function<void (const Params&, Signal&, double)> model;
};

// The defaults come from a device, so the models follow it. JUCE reports a default on a 0 to 1
// scale, which is converted back to the real units the models expect.
Params defaultsOf (const char* kind)
{
    Params p;
    auto device = createBuiltinEffect (kind);
    for (auto* parameter : device->getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
            p[ranged->getParameterID()] = ranged->convertFrom0to1 (ranged->getDefaultValue());
    return p;
}
} // namespace

TEST (BuiltinModulation, MatchesModels)
{
    const std::vector<std::pair<const char*, Params>> settings = {
        { "chorus", {} },
        { "chorus", { { "mode", 1 }, { "amount", 0 }, { "width", 0.5f }, { "feedback", 0.8f } } },
        { "chorus", { { "mode", 1 }, { "rate", 7 }, { "warmth", 1 }, { "width", 0 } } },
        { "phaser", {} },
        { "phaser", { { "poles", 3 }, { "feedback", 0.9f }, { "rate", 5 } } },
        { "phaser", { { "poles", 0 }, { "amount", 1 }, { "mix", 1 } } },
        { "flanger", { { "mode", 1 } } },
        { "flanger", { { "mode", 1 }, { "poles", 0 }, { "feedback", 0.95f }, { "amount", 1 } } },
        { "auto-pan", {} },
        { "auto-pan", { { "shape", 6 }, { "waveShape", 0.7f }, { "phase", 0.25f }, { "rate", 7 } } },
        { "auto-pan", { { "shape", 5 }, { "mode", 1 }, { "attack", 20 }, { "invert", 1 } } },
        { "tremolo", { { "shape", 1 }, { "mode", 1 }, { "harmonic", 1 }, { "waveShape", -0.5f } } },
        { "tremolo", { { "shape", 3 }, { "mode", 1 }, { "vintage", 1 } } },
        { "autopan", { { "shape", 4 }, { "phase", 0 }, { "amount", 1 } } },
        { "autopan", { { "shape", 2 } } },
    };
    for (const auto& [kind, changes] : settings)
    {
        auto p = defaultsOf (kind);
        for (const auto& [id, value] : changes)
            p[id] = value;
        auto device = make (kind);
        for (const auto& [id, value] : p)
            set (*device, id, value);

        const int frames = 24000;
        // expected starts as the input and is later overwritten by the model, so it must be copied
        // to b first.
        auto expected = toneBursts (frames);
        juce::AudioBuffer<float> b (2, frames);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < frames; ++i)
                b.setSample (ch, i, (float) expected[(size_t) ch][(size_t) i]);
        run (*device, b);

        const juce::String name (kind);
        if (name.startsWith ("chorus"))
            chorusModel (p, expected, 48000);
        else if (name == "phaser" || name == "flanger")
            phaserFlangerModel (p, expected, 48000);
        else
            autoPanModel (p, expected, 48000);

        double worst = 0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < frames; ++i)
                worst = std::max (worst, std::abs (b.getSample (ch, i) - expected[(size_t) ch][(size_t) i]));
        EXPECT_LT (worst, 5e-3) << kind << " with " << changes.size() << " changes";
    }
}

TEST (BuiltinModulation, AutoPanWorkedValues)
{
    // Vintage at amount 0 still lowers the level to tanh(1.4); attack with silence modulates nothing.
    auto vintage = make ("tremolo");
    set (*vintage, "mode", 1);
    set (*vintage, "vintage", 1);
    set (*vintage, "amount", 0);
    juce::AudioBuffer<float> b (2, 8);
    for (int i = 0; i < 8; ++i)
        b.setSample (0, i, 1.0f), b.setSample (1, i, 1.0f);
    run (*vintage, b);
    EXPECT_NEAR (b.getSample (1, 7), std::tanh (1.4f), 1e-6f);

    // A single channel goes through an effect that otherwise works on a stereo pair. The level is
    // measured from sample 1024 on, leaving out the start, when the delay lines are still filling.
    auto oneChannel = make ("chorus");
    juce::AudioBuffer<float> mono (1, 2048);
    for (int i = 0; i < 2048; ++i)
        mono.setSample (0, i, std::sin (i * 0.05f));
    run (*oneChannel, mono);
    EXPECT_GT (rms (mono, 0, 1024, 2048), 0.1f);
}
