// Auto Filter against a double-precision model of its filter, LFO, envelope and detector.

#include "support/BuiltinTestSupport.h"

#include <map>

using namespace builtintest;

namespace
{
using Signal = std::vector<std::vector<double>>;

// Rebuilds the effect in double precision and bounds the device's worst deviation from it. Each
// test case lays its changes over the device's own defaults, and the same bursts go through both.
// Per sample the model runs the detector high-pass, drive, envelope, LFO, the filter chosen by
// type, then output gain and mix; filter states, envelope and phases carry over between samples.
// Svf serves the types other than the comb: its tick updates lp, then hp, then bp, each from the
// values just computed, so the order is part of the response.
struct Svf
{
    double bp = 0, lp = 0, hp = 0;
    void tick (double x, double f, double d)
    {
        lp += f * bp;
        hp = x - lp - d * bp;
        bp += f * hp;
        // Only the two stored states are limited; hp is computed afresh on each tick.
        lp = juce::jlimit (-8.0, 8.0, lp);
        bp = juce::jlimit (-8.0, 8.0, bp);
    }
};

// Takes a phase in [0, 1) and returns a value from -1 to 1. The staircase has eight steps from -1
// up to 0.75, so p = 0.6 gives 4 · 0.25 - 1 = 0.
double wave (int w, double p)
{
    switch (w)
    {
        case 1: return p < 0.5 ? 4 * p - 1 : 3 - 4 * p;
        case 2: return 2 * p - 1;
        case 3: return p < 0.5 ? 1 : -1;
        case 4: return std::floor (8 * p) * 0.25 - 1;
        default: return std::sin (2 * M_PI * p);
    }
}

// Works in place on two channels. p must hold every id that is read, because at() throws for a
// missing one.
void autoFilterModel (const Params& p, Signal& io, double sr)
{
    auto on = [&] (const char* id) { return p.at (id) >= 0.5f; };
    const int t = (int) p.at ("type"), c = (int) p.at ("circuit"), w = (int) p.at ("lfoWave");
    // The slope adds a second stage for types 0 to 3 only.
    const bool two = p.at ("slope") >= 0.5f && t < 4;
    const double res = p.at ("resonance"), mo = p.at ("morph"), cutoff = p.at ("cutoff");
    const double scale[4] = { 1, 1.35, 1.445, 2.05 };
    // Damping is the inverse of Q: full resonance gives Q = 10 and d = 0.1 on circuit 0, and about
    // 20 and 0.05 on circuit 3.
    const double d = 1 / (0.5 + 9.5 * res * scale[c]);
    const double g = 1 + 8 * p.at ("drive");
    const double ka = std::exp (-1 / (p.at ("envAttack") * 0.001 * sr)), kr = std::exp (-1 / (p.at ("envRelease") * 0.001 * sr));
    const double o = std::pow (10.0, p.at ("output") / 20), m = p.at ("mix");
    // Phases in single precision like the device's: the square and staircase waves jump, and a
    // jump one sample apart would dominate the comparison.
    const float incL = (float) ((1 - 0.35 * p.at ("lfoSpin")) * p.at ("lfoRate") / (float) sr);
    // Spin pulls the two rates apart: at 1 the left runs at 0.65 and the right at 1.35 times the
    // set rate.
    const float incR = (float) ((1 + 0.35 * p.at ("lfoSpin")) * p.at ("lfoRate") / (float) sr);
    const float offset = p.at ("lfoPhase") / 360.0f;
    // For the vowel type, the cutoff scales both formants, by 1 at 1000 Hz and twice as much for
    // each further 2000 Hz. Morph slides them from 800 and 1200 Hz to 350 and 600 Hz.
    const double b = std::pow (2.0, (cutoff / 1000 - 1) / 2);
    const double F1 = std::min (b * ((1 - mo) * 800 + mo * 350), 0.25 * sr), F2 = std::min (b * ((1 - mo) * 1200 + mo * 600), 0.25 * sr);
    // The comb feedback is signed: zero at morph 0.5, up to ±0.95 at the ends with full resonance.
    const double fb = (0.3 + 0.65 * res) * (2 * mo - 1);
    const double hpc = std::exp (-2 * M_PI * p.at ("scHpf") / sr);
    double hpState[2] = { 0, 0 }, env = 0, comb[2] = { 0, 0 };
    float phaseL = 0, phaseR = 0;
    Svf s1[2], s2[2];
    // The quarter-rate cap is for the Svf, whose coefficient 2·sin(πf/sr) reaches about 1.41
    // there; the comb goes up to 0.45 of the rate.
    auto limit = [sr] (double fc, bool quarter) {
        double f = std::min (fc, 0.45 * sr);
        if (fc < 20)
            f = 20;
        if (quarter && f > 0.25 * sr)
            f = 0.25 * sr;
        return f;
    };

    for (size_t i = 0; i < io[0].size(); ++i)
    {
        double det[2];
        for (int ch = 0; ch < 2; ++ch)
        {
            // The one-pole tracks the low end, and subtracting it leaves the high-passed detector.
            hpState[ch] = hpc * hpState[ch] + (1 - hpc) * io[(size_t) ch][i];
            det[ch] = juce::jlimit (-8.0, 8.0, io[(size_t) ch][i] - hpState[ch]);
        }
        if (on ("sideListen"))
        {
            io[0][i] = det[0];
            io[1][i] = det[1];
            // Listening bypasses gain, clip and mix, and leaves the envelope, phases and filters
            // where they were.
            continue;
        }
        double x[2];
        for (int ch = 0; ch < 2; ++ch)
        {
            x[ch] = io[(size_t) ch][i];
            // With drive at zero the saturator is skipped, since even tanh(x) would bend the
            // signal. Circuit 1 adds its second stage only when driven.
            if (g > 1.01)
            {
                x[ch] = std::tanh (g * x[ch]);
                if (c == 1)
                    x[ch] = std::tanh ((1 + res) * x[ch]);
            }
        }
        // The louder channel sets one envelope for both. Without the sidechain switch it follows
        // the driven input, not the high-passed one.
        const double level = on ("sidechainOn") ? std::max (std::abs (det[0]), std::abs (det[1])) : std::max (std::abs (x[0]), std::abs (x[1]));
        const double k = level > env ? ka : kr;
        env = juce::jlimit (0.0, 2.0, k * env + (1 - k) * level);

        // The left wave is read before its phase advances and the right one after, and only the
        // right gets the offset. Moving either read shifts the result by a sample.
        const double lfoL = wave (w, phaseL);
        phaseL += incL;
        phaseR += incR;
        if (phaseL >= 1)
            phaseL -= 1;
        if (phaseR >= 1)
            phaseR -= 1;
        const float shifted = phaseR + offset;
        const double lfo[2] = { lfoL, wave (w, shifted - std::floor (shifted)) };

        for (int ch = 0; ch < 2; ++ch)
        {
            double result;
            if (t == 6)
            {
                const double fc = limit (cutoff * std::pow (2.0, 3 * lfo[0] * p.at ("lfoAmount") + 4 * env * p.at ("envAmount")), false);
                // The factor follows the cutoff's period in samples: 3000 Hz at 48 kHz is 16
                // samples and gives about 0.939. Below 240 Hz the cap of 200 applies.
                const double q = sr / fc < 2 ? 0.60653 : std::exp (-1 / std::min (sr / fc, 200.0));
                // The loop gain stays below 0.95 in size, so the memory decays. With fb at zero
                // the result is x itself.
                comb[ch] = x[ch] + 0.995 * fb * comb[ch];
                result = x[ch] + fb * q * comb[ch];
            }
            else if (t == 7)
            {
                s1[ch].tick (x[ch], 2 * std::sin (M_PI * F1 / sr), d);
                s2[ch].tick (x[ch], 2 * std::sin (M_PI * F2 / sr), d);
                // The two band-passes run side by side on the same input, and neither LFO nor
                // envelope moves them.
                result = 0.5 * (s1[ch].bp + s2[ch].bp);
            }
            else
            {
                // The exponent is in octaves. For type 5, morph sweeps from -4 to +4 with ±2 from
                // the LFO and no envelope; the other types get ±3 from the LFO and 4 per unit of
                // envelope.
                const double e = t == 5 ? 4 * (2 * mo - 1) + 2 * lfo[ch] * p.at ("lfoAmount")
                                        : 3 * lfo[ch] * p.at ("lfoAmount") + 4 * env * p.at ("envAmount");
                const double f = 2 * std::sin (M_PI * limit (cutoff * std::pow (2.0, e), true) / sr);
                auto respond = [&] (Svf& s, double in) {
                    s.tick (in, f, d);
                    switch (t)
                    {
                        case 1: return s.hp;
                        case 2: return s.bp;
                        case 3: return in - s.bp;
                        // Morph crossfades low to band to high: 0.2 gives 0.6 lp + 0.4 bp, and 0.9
                        // gives 0.2 bp + 0.8 hp.
                        case 4: return mo < 0.5 ? (1 - 2 * mo) * s.lp + 2 * mo * s.bp : (2 - 2 * mo) * s.bp + (2 * mo - 1) * s.hp;
                        case 5: return mo < 0.5 ? s.lp : s.hp;
                        default: return s.lp;
                    }
                };
                result = respond (s1[ch], x[ch]);
                // The second stage filters the first one's output with its own state, and circuit
                // 3 saturates after both.
                if (two)
                    result = respond (s2[ch], result);
                if (c == 3)
                    result = std::tanh ((1 + 1.5 * res) * result);
            }
            double y = o * result;
            if (on ("clip"))
                y = std::tanh (y);
            io[(size_t) ch][i] = io[(size_t) ch][i] * (1 - m) + y * m;
        }
    }
}

// Reads the defaults from a fresh device in real units, so the model needs no copy of them.
Params defaults()
{
    Params p;
    auto device = createBuiltinEffect ("auto-filter");
    for (auto* parameter : device->getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
            p[ranged->getParameterID()] = ranged->convertFrom0to1 (ranged->getDefaultValue());
    return p;
}

// Sweeps from 60 Hz up eight octaves while the level switches between 0.6 and 0.05 every 4000
// samples, which exercises attack and release. The right channel runs 1% faster. Samples are
// rounded to float so that device and model get identical input.
Signal chirpBursts (int frames)
{
    Signal s (2, std::vector<double> ((size_t) frames));
    double phase = 0;
    for (int i = 0; i < frames; ++i)
    {
        const double f = 60 * std::pow (2.0, 8.0 * i / frames), env = (i / 4000) % 2 == 0 ? 0.6 : 0.05;
        phase += 2 * M_PI * f / 48000;
        s[0][(size_t) i] = (float) (env * std::sin (phase));
        s[1][(size_t) i] = (float) (env * std::sin (phase * 1.01 + 0.3));
    }
    return s;
}
} // namespace

TEST (BuiltinAutoFilter, MatchesModel)
{
    const std::vector<std::pair<const char*, Params>> cases = {
        { "defaults", {} },
        { "highpass 12 dB, square LFO", { { "type", 1 }, { "slope", 0 }, { "lfoAmount", 1 }, { "lfoWave", 3 }, { "lfoRate", 5 } } },
        { "bandpass, envelope, spin and phase", { { "type", 2 }, { "envAmount", 0.7f }, { "lfoAmount", 0.4f }, { "lfoSpin", 1 }, { "lfoPhase", 180 } } },
        { "notch, negative envelope, staircase", { { "type", 3 }, { "envAmount", -1 }, { "lfoWave", 4 }, { "lfoAmount", 0.3f } } },
        { "morph low side, DFM drive", { { "type", 4 }, { "morph", 0.2f }, { "circuit", 1 }, { "drive", 0.6f }, { "resonance", 0.9f } } },
        { "morph high side, MS2", { { "type", 4 }, { "morph", 0.9f }, { "circuit", 2 } } },
        { "DJ low, saw LFO", { { "type", 5 }, { "morph", 0.1f }, { "lfoAmount", 0.5f }, { "lfoWave", 2 } } },
        { "DJ high, PRD, clip, output", { { "type", 5 }, { "morph", 1 }, { "circuit", 3 }, { "clip", 1 }, { "output", 12 } } },
        { "comb", { { "type", 6 }, { "morph", 0.9f }, { "resonance", 1 }, { "cutoff", 3000 }, { "envAmount", 0.5f } } },
        { "vowel", { { "type", 7 }, { "morph", 0.3f }, { "cutoff", 2500 }, { "lfoAmount", 1 } } },
        { "sidechain on without a bus: envelope from the high-passed main", { { "sidechainOn", 1 }, { "envAmount", 1 }, { "scHpf", 400 } } },
        { "side listen", { { "sideListen", 1 } } },
        { "half mix, triangle", { { "mix", 0.5f }, { "lfoWave", 1 }, { "lfoAmount", 1 }, { "resonance", 0.6f } } },
    };
    const int frames = 48000;
    for (const auto& [what, changes] : cases)
    {
        auto p = defaults();
        for (const auto& [id, value] : changes)
            p[id] = value;
        auto device = make ("autofilter");
        for (const auto& [id, value] : p)
            set (*device, id, value);
        // Holds the input until the model overwrites it, so the buffer has to be filled first.
        auto expected = chirpBursts (frames);
        juce::AudioBuffer<float> b (2, frames);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < frames; ++i)
                b.setSample (ch, i, (float) expected[(size_t) ch][(size_t) i]);
        run (*device, b);
        autoFilterModel (p, expected, 48000);
        double worst = 0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < frames; ++i)
                worst = std::max (worst, std::abs (b.getSample (ch, i) - expected[(size_t) ch][(size_t) i]));
        EXPECT_LT (worst, 5e-3) << what;
    }
}

TEST (BuiltinAutoFilter, MixZeroAndNeutralCombPassTheInput)
{
    struct Case { Params p; };
    // Mix 0 must return the signal from before the drive, and morph 0.5 takes the comb's feedback
    // to zero.
    for (const auto& changes : { Params { { "mix", 0 }, { "drive", 1 } }, Params { { "type", 6 }, { "morph", 0.5f } } })
    {
        auto device = make ("auto-filter");
        for (const auto& [id, value] : changes)
            set (*device, id, value);
        auto b = sine (700.0f, 0.5f, 2048);
        const auto copy = b;
        run (*device, b);
        for (int i = 0; i < 2048; ++i)
            ASSERT_NEAR (b.getSample (0, i), copy.getSample (0, i), 1e-6f) << i;
    }
}
