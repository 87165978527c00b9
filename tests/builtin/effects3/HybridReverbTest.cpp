// Hybrid Reverb: the tank and output path against a double-precision model, the convolution
// stage against the framework's convolution fed the model's response, the seeded synthetic
// response against the generator's definition, the shaping, the response files, the state with
// its file, and the stability of the tank at every extreme of its controls.

#include "builtin/effects3/BuiltinHybridReverbProcessor.h"
#include "support/AudioFileSupport.h"
#include "support/BuiltinTestSupport.h"
#include "support/CookbookModel.h"
#include "support/LcgModel.h"
#include "support/RealtimeCounter.h"

#include <atomic>
#include <thread>

using namespace builtintest;

namespace
{
constexpr double sr = 48000.0;

// Sets the values before prepareToPlay, so preparation already sees them and no change is waiting
// when the first block arrives. The block given here is the longest one the device will process; a
// longer one is left untouched.
std::unique_ptr<BuiltinHybridReverbProcessor> makeReverb (const Params& values = {}, double rate = sr, int block = 512)
{
    auto device = std::make_unique<BuiltinHybridReverbProcessor>();
    device->setPlayConfigDetails (2, 2, rate, block);
    for (const auto& [id, value] : values)
        set (*device, id, value);
    device->prepareToPlay (rate, block);
    return device;
}

/** The seeded synthetic response, from the generator's definition: N = (int)(0.08·sr) + 4 samples
    of (2u − 1) under exp(−6i/N), left then right draw. */
std::vector<std::vector<double>> syntheticModel (double rate)
{
    // 3844 samples at 48 kHz and 3532 at 44.1 kHz. The noise is drawn per sample, so another rate
    // gives another length and not a resampled copy.
    const int n = (int) (0.08 * rate) + 4;
    LcgModel lcg { 1219629329ULL };
    std::vector<std::vector<double>> ir (2, std::vector<double> ((size_t) n));
    for (int i = 0; i < n; ++i)
    {
        const double env = std::exp (-6.0 * i / n);
        // The order of the draws is part of the definition: one for the left, then one for the
        // right, for each sample. Drawing a whole channel at a time would give a different
        // response from the same seed.
        const double u1 = lcg.uniform(), u2 = lcg.uniform();
        ir[0][(size_t) i] = env * (2 * u1 - 1);
        ir[1][(size_t) i] = env * (2 * u2 - 1);
    }
    return ir;
}

/** Shaping: F = max(4, round(z·R)); linear stretch, exp(−(0.35 + 14d)·i/F), smoothstep attack over a·F. */
std::vector<std::vector<double>> shapeModel (const std::vector<std::vector<double>>& raw, double a, double d, double z)
{
    const int r = (int) raw[0].size();
    // Ten samples at size 0.25 would round to 3 and are held at 4; at size 2.5 they become 25.
    const int f = std::max (4, (int) std::round (z * r));
    std::vector<std::vector<double>> out (2, std::vector<double> ((size_t) f));
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < f; ++i)
        {
            // Position in the raw response. Ten samples stretched to 40 put sample 6 at 1.5,
            // halfway between raw samples 1 and 2. At sample 39 the position is 9.75, and j2 stays
            // on the last sample instead of reading past the end.
            const double p = (double) r * i / f;
            const int j = std::clamp ((int) p, 0, r - 1), j2 = std::min (j + 1, r - 1);
            const double fr = p - j;
            // The decay is measured against the shaped length f, so a longer size also lengthens
            // the decay. At d = 0.35 the exponent reaches about −5.25 at the end, a level near
            // 0.005.
            double w = std::exp (-(0.35 + 14 * d) * i / f);
            const double attack = a * f;
            // An attack of one sample or less means no fade at all, so attack 0 leaves the first
            // sample whole. Otherwise the curve is 0 at the first sample and one half in the
            // middle of the attack.
            if (attack > 1 && i < attack)
            {
                const double x = i / attack;
                w *= x * x * (3 - 2 * x);
            }
            out[(size_t) ch][(size_t) i] = w * (raw[(size_t) ch][(size_t) j] * (1 - fr) + raw[(size_t) ch][(size_t) j2] * fr);
        }
    return out;
}

// Needs at least one channel, and channels of equal length, since the buffer takes its size from
// the first.
juce::AudioBuffer<float> toFloat (const std::vector<std::vector<double>>& s)
{
    juce::AudioBuffer<float> b ((int) s.size(), (int) s[0].size());
    for (int ch = 0; ch < b.getNumChannels(); ++ch)
        for (int i = 0; i < b.getNumSamples(); ++i)
            b.setSample (ch, i, (float) s[(size_t) ch][(size_t) i]);
    return b;
}

/** A circular line read as the device's lines are: y = line[w − i]·(1 − fr) + line[w − i − 1]·fr. */
struct ModelLine
{
    std::vector<double> data;
    int w = 0;
    explicit ModelLine (int n) : data ((size_t) n, 0.0) {}
    // When read before the write of the same sample, w is the slot about to be overwritten, so a
    // delay of 1 gives the sample written last. Callers keep d between 1 and size − 2, which keeps
    // both samples off slot w.
    double read (double d) const
    {
        const int n = (int) data.size(), i = (int) d;
        const double fr = d - i;
        return data[(size_t) (((w - i) % n + n) % n)] * (1 - fr) + data[(size_t) (((w - i - 1) % n + n) % n)] * fr;
    }
    void write (double x)
    {
        data[(size_t) w] = x;
        w = (w + 1) % (int) data.size();
    }
};

/** The whole signal path in double precision (phases in float, as the device keeps them), with
    the tank's recirculation g·((1 − cx)·y + cx·s_next) (frozen: no coupling, no damping), Shimmer's s·(1 + 0.15 sin(8s + φ))/1.15 and the
    quantiser's step vintage/25. `conv` is the convolution of the predelayed pair (empty: none). */
Signal hybridModel (const Params& p, const Signal& in, const std::function<Signal (const Signal&)>& convolve)
{
    // The fallbacks repeat the device's defaults, so a case lists only what it changes. A default
    // altered in the device has to be altered here too.
    auto v = [&] (const char* id, double fallback) { auto it = p.find (id); return it != p.end() ? (double) it->second : fallback; };
    const double mix = v ("mix", 0.35), decay = v ("decay", 0.55), size = v ("size", 0.6), predelay = v ("predelay", 10);
    const double damping = v ("damping", 0.4), blend = v ("algo", 0.5), vintage = v ("vintage", 0);
    // Routing 0 feeds the convolution into the tank, 1 blends the two outputs, 2 runs the tank
    // alone and 3 the convolution alone.
    const int routing = (int) v ("routing", 0), algo = (int) v ("algorithm", 0);
    const bool freeze = v ("freeze", 0) >= 0.5, postEq = v ("irPostOn", 0) >= 0.5, bassMono = v ("bassMono", 0) >= 0.5, eqOn = v ("eqOn", 0) >= 0.5;
    const double stereo = v ("stereo", 1), sendGain = v ("send", 1), diffusion = v ("diffusion", 0.55), modulation = v ("modulation", 0.1);

    const int frames = (int) in[0].size();
    const int tankLength = (int) (0.25 * sr) + 8, predelayLength = (int) (0.3 * sr) + 8;
    // The loop gain for one pass: size 0.6 and decay 0.55 give about 0.968. It is rounded to float
    // before use, while everything after it stays in double.
    double g = freeze ? (double) 0.9995f : (double) (float) std::exp (-3.0 * (size * 0.031) / (0.2 * std::pow (50.0, decay)));
    // Algorithm 2 raises the gain by 5 percent, which would pass 1 at the defaults (0.968 becomes
    // 1.017), so it is held at 0.995. Freeze goes through these two adjustments as well.
    if (algo == 2)
        g = std::min (1.05 * g, 0.995);
    if (algo == 4)
        g *= 0.92;
    const double fc = algo == 0 ? 1600 - 1200 * damping : 2200 - 1600 * damping;
    // With a at 0 the one-pole filter in each line passes its input unchanged, so a frozen tail
    // loses no highs from pass to pass.
    const double a = freeze ? 0 : std::exp (-2 * M_PI * fc / sr);
    const double c120 = std::exp (-2 * M_PI * 120 / sr), c80 = std::exp (-2 * M_PI * 80 / sr), c12k = std::exp (-2 * M_PI * 12000 / sr);
    // A predelay of 0 still means one sample, and 250 ms is 12000. The upper limit leaves room for
    // the second sample of the interpolated read.
    const double D = std::clamp (predelay * 0.001 * sr, 1.0, (double) predelayLength - 2);
    const double ain = 0.12 + 0.12 * diffusion, bin = 0.03 + 0.10 * diffusion, cx = freeze ? 0 : 0.08 * diffusion;
    const double m = algo == 1 ? 1.15 * (size + 0.5) : size + 0.5;
    const double dm = 0.35 * modulation;
    const float step = (float) (0.0004 + 0.0025 * modulation);
    // The signs alternate, so while one line grows longer its neighbours grow shorter, and the
    // depth rises from the first line to the last.
    const double B[6] = { 0.031, 0.037, 0.043, 0.047, 0.053, 0.061 }, M[6] = { 1, -2, 3, -4, 5, -6 };

    // The predelay is run over the whole signal first, because the reference convolution takes the
    // complete predelayed pair in one call. That is possible since nothing from the tank flows
    // back into the predelay.
    Signal pre (2, std::vector<double> ((size_t) frames));
    ModelLine pl (predelayLength), pr (predelayLength);
    for (int i = 0; i < frames; ++i)
    {
        pl.write (in[0][(size_t) i] * sendGain);
        pr.write (in[1][(size_t) i] * sendGain);
        pl.w = (pl.w - 1 + predelayLength) % predelayLength; // read behind the position just written
        pr.w = (pr.w - 1 + predelayLength) % predelayLength;
        // Freeze cuts the feed after the predelay line, so the line itself goes on being written
        // while the tank and the convolution receive zeros.
        pre[0][(size_t) i] = freeze ? 0 : pl.read (D);
        pre[1][(size_t) i] = freeze ? 0 : pr.read (D);
        // Undoes the step back made for the read. Without it the next write would land on the
        // sample just written.
        pl.w = (pl.w + 1) % predelayLength;
        pr.w = (pr.w + 1) % predelayLength;
    }
    const bool runs = routing != 2;
    // Routing 2 gets zeros instead, so the loop below can read conv without asking whether the
    // convolution ran.
    const Signal conv = runs ? convolve (pre) : Signal (2, std::vector<double> ((size_t) frames, 0.0));

    std::vector<ModelLine> lines (6, ModelLine (tankLength));
    double s[6] = {}, smL = 0, smR = 0, p80L = 0, p80R = 0, p12L = 0, p12R = 0, bass = 0;
    float phi = 0, theta = 0;
    Section eq[6];
    if (eqOn)
    {
        const auto band = [&] (Form f, const char* freq, double fd, const char* gain, double q) {
            const double gdb = v (gain, 0);
            // Gains under 0.01 dB leave the default Section in place of a designed filter, just as
            // the device leaves such a band out.
            return std::abs (gdb) < 0.01 ? Section {} : cookbook (f, v (freq, fd), q, gdb, sr);
        };
        // Even entries serve the left channel and odd ones the right. They are separate copies, so
        // each channel keeps its own filter history.
        eq[0] = eq[1] = band (Form::lowShelf, "eqLoFreq", 80, "eqLoGain", 0.707);
        eq[2] = eq[3] = band (Form::highShelf, "eqHiFreq", 8000, "eqHiGain", 0.707);
        eq[4] = eq[5] = band (Form::peak, "eqPeakFreq", 1000, "eqPeakGain", std::max (v ("eqPeakQ", 1), 0.05));
    }
    Signal out = in;
    for (int i = 0; i < frames; ++i)
    {
        const double lp = pre[0][(size_t) i], rp = pre[1][(size_t) i], cl = conv[0][(size_t) i], cr = conv[1][(size_t) i];
        double bl, br;
        if (routing == 3)
        {
            // The tank stands still in this routing; its smoothed outputs fall as they would if
            // the tank gave silence.
            smL *= 0.7;
            smR *= 0.7;
            bl = cl;
            br = cr;
        }
        else
        {
            double u = (lp + rp) / 2;
            if (routing == 0)
                u = u * (1 - blend) + (cl + cr) / 2 * blend;
            // Both feeds share the mono sum u. The even lines add the left predelayed input and
            // the odd lines the right, and this direct part bypasses the convolution even in
            // serial routing.
            const double e = u * ain + lp * bin, o = u * ain + rp * bin;
            const double t = dm * std::sin ((double) theta);
            double y[6];
            for (int k = 0; k < 6; ++k)
            {
                // Algorithm 3 sways each line between 0.55 and 1.15 of the size factor, one radian
                // apart from line to line; the other algorithms share the fixed factor m.
                const double mk = algo == 3 ? (size + 0.5) * (0.85 + 0.3 * std::sin ((double) phi + k)) : m;
                // The clamp is reached in use. At size 1 and modulation 1 in algorithm 1, the last
                // line swings from a negative length up to about 15657 samples and is held between
                // 2 and 12006.
                const double dk = std::clamp (mk * (sr * B[k]) * (1 + M[k] * t), 2.0, (double) tankLength - 2);
                // The read comes before this line's write further down, so dk counts back from the
                // newest stored sample. s[k] keeps the damped value for the neighbour's coupling
                // as well.
                s[k] = a * s[k] + (1 - a) * lines[(size_t) k].read (dk);
                // The modulation multiplies s instead of being added to it, so silence stays
                // silence. Dividing by 1.15, the largest value of the factor, keeps y from
                // exceeding s.
                y[k] = algo == 2 ? s[k] * (1 + 0.15 * std::sin (8 * s[k] + (double) phi)) / 1.15 : s[k];
                lines[(size_t) k].write (g * ((1 - cx) * y[k] + cx * s[(k + 1) % 6]) + (k % 2 == 0 ? e : o));
            }
            // At 48 kHz this step makes about 5.3 turns a second. The phases are added and wrapped
            // in float, so that their rounding drifts along with the device's.
            phi += 0.0007f;
            if (phi > (float) (2 * M_PI))
                phi -= (float) (2 * M_PI);
            theta += step;
            if (theta > (float) (2 * M_PI))
                theta -= (float) (2 * M_PI);
            // The even lines, fed from the left, make the left output, and the odd ones the right.
            const double algL = (y[0] + y[2] + y[4]) / 3, algR = (y[1] + y[3] + y[5]) / 3;
            smL = 0.7 * smL + 0.3 * algL;
            smR = 0.7 * smR + 0.3 * algR;
            if (routing == 0)
            {
                // Serial routing mixes in the smoothed tank in proportion to the blend: at 0.5,
                // 0.825 of the direct output and 0.175 of the smoothed one.
                bl = algL * (1 - 0.35 * blend) + smL * 0.35 * blend;
                br = algR * (1 - 0.35 * blend) + smR * 0.35 * blend;
            }
            else if (routing == 1)
            {
                bl = cl * blend + algL * (1 - blend);
                br = cr * blend + algR * (1 - blend);
            }
            else
            {
                bl = algL;
                br = algR;
            }
        }
        if (postEq)
        {
            // A high-pass at 80 Hz, made by subtracting the low part, followed by a low-pass at 12
            // kHz. p80L must be renewed before it is subtracted, and p12L is both the state and
            // the output of the second filter.
            p80L = (1 - c80) * bl + c80 * p80L;
            bl = (1 - c12k) * (bl - p80L) + c12k * p12L;
            p12L = bl;
            p80R = (1 - c80) * br + c80 * p80R;
            br = (1 - c12k) * (br - p80R) + c12k * p12R;
            p12R = br;
        }
        if (vintage > 0.001)
        {
            // Vintage 0.5 gives q = 50, so 0.013 is scaled to 0.65, rounds to 1 and comes out as
            // 0.02. The threshold above keeps vintage 0 out of the division.
            const double q = 25 / vintage;
            bl = std::round (bl * q) / q;
            br = std::round (br * q) / q;
        }
        // Stereo scales only the difference of the channels: 0 leaves the middle in both outputs
        // and 2 doubles the width.
        double side = (bl - br) / 2 * stereo;
        const double mid = (bl + br) / 2;
        if (bassMono)
        {
            // A 120 Hz low-pass follows the side signal and is then taken out of it, so what lies
            // below that is left only in the middle, equal in both channels.
            bass = c120 * bass + (1 - c120) * side;
            side -= bass;
        }
        double L = mid + side, R = mid - side;
        if (eqOn)
        {
            // The order is low shelf, high shelf, peak, and the EQ works on the wet signal only.
            // The dry part below comes from the untouched input, without the send gain.
            L = eq[4].run (eq[2].run (eq[0].run (L)));
            R = eq[5].run (eq[3].run (eq[1].run (R)));
        }
        out[0][(size_t) i] = in[0][(size_t) i] * (1 - mix) + L * mix;
        out[1][(size_t) i] = in[1][(size_t) i] * (1 - mix) + R * mix;
    }
    return out;
}

/** The framework's convolution, as an independent engine, on the model's shaped synthetic response. */
std::function<Signal (const Signal&)> referenceConvolution (double a = 0, double d = 0.35, double z = 1)
{
    // Captures by value because the function is called after these arguments have gone. A new
    // engine is made in each call, so no tail carries over from one case to the next.
    return [=] (const Signal& pre) {
        juce::dsp::Convolution reference;
        // Loaded before prepare, so the response is in place for the first sample. Trimming is off
        // to keep the start and length of the response, and normalising is on because the device's
        // wet level has to match.
        reference.loadImpulseResponse (toFloat (shapeModel (syntheticModel (sr), a, d, z)), sr, juce::dsp::Convolution::Stereo::yes,
                                       juce::dsp::Convolution::Trim::no, juce::dsp::Convolution::Normalise::yes);
        reference.prepare ({ sr, 512, 2 });
        auto buffer = toFloat (pre);
        // The engine is prepared for at most 512 samples, so the signal goes through in pieces.
        // For 24000 samples the last piece holds 448.
        for (int start = 0; start < buffer.getNumSamples(); start += 512)
        {
            const int n = std::min (512, buffer.getNumSamples() - start);
            juce::dsp::AudioBlock<float> block (buffer.getArrayOfWritePointers(), 2, (size_t) start, (size_t) n);
            reference.process (juce::dsp::ProcessContextReplacing<float> (block));
        }
        Signal out (2, std::vector<double> ((size_t) buffer.getNumSamples()));
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                out[(size_t) ch][(size_t) i] = buffer.getSample (ch, i);
        return out;
    };
}

float rmsOver (const juce::AudioBuffer<float>& b, double fromSeconds, double toSeconds)
{
    // Takes the louder channel, so a tail that grows on one side only is not averaged away.
    return std::max (rms (b, 0, (int) (fromSeconds * sr), (int) (toSeconds * sr)), rms (b, 1, (int) (fromSeconds * sr), (int) (toSeconds * sr)));
}

/** An impulse at sample 0 followed by `seconds` of silence through the device, wet only. */
juce::AudioBuffer<float> impulseResponseOf (BuiltinHybridReverbProcessor& device, double seconds, int block = 2048)
{
    // The block must not be longer than the one the device was prepared for, and the caller has to
    // set mix to 1 for the result to be wet only.
    auto buffer = impulseBuffer ((int) (seconds * sr));
    run (device, buffer, block);
    return buffer;
}

} // namespace

TEST (HybridReverb, BothKindsCreateTheDeviceWithItsTail)
{
    for (const char* kind : { "hybrid-reverb", "hybridreverb" })
    {
        auto device = createBuiltinEffect (kind);
        ASSERT_TRUE (isA<BuiltinHybridReverbProcessor> (device.get())) << kind;
        EXPECT_EQ (device->getName(), "Hybrid Reverb");
        EXPECT_EQ (device->getTailLengthSeconds(), 12.0);
        EXPECT_FALSE (device->acceptsMidi());
        EXPECT_EQ (device->getLatencySamples(), 0);
    }
}

TEST (HybridReverb, SyntheticResponseIsTheSeededGeneratorsAtEveryRate)
{
    for (double rate : { 48000.0, 44100.0, 96000.0 })
    {
        auto device = makeReverb ({}, rate);
        const auto& raw = device->rawResponse();
        const auto model = syntheticModel (rate);
        ASSERT_EQ (raw.getNumChannels(), 2);
        ASSERT_EQ (raw.getNumSamples(), (int) model[0].size()) << rate;
        EXPECT_EQ (device->rawResponseSampleRate(), rate);
        EXPECT_FALSE (device->rawResponseFromFile());
        EXPECT_TRUE (device->rawResponsePath().isEmpty());
        EXPECT_LT (maxDifference (raw, model), 1e-6) << rate;
    }
    // A literal number, so that a slip in the length shared by the device and the model would
    // still show.
    EXPECT_EQ (makeReverb()->rawResponse().getNumSamples(), 3844);

    // Made again, it is the same response.
    auto device = makeReverb();
    // The comparison needs a copy, since the device's own response is what the next call makes
    // again.
    juce::AudioBuffer<float> first;
    first.makeCopyOf (device->rawResponse());
    device->makeSyntheticRawIR();
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < first.getNumSamples(); ++i)
            ASSERT_EQ (first.getSample (ch, i), device->rawResponse().getSample (ch, i));
}

TEST (HybridReverb, ShapingStretchesDecaysAndFadesIn)
{
    // The left falls evenly from 1 and the right cycles through −1, 0 and 1, so swapped channels
    // or a wrong interpolation show in the values.
    juce::AudioBuffer<float> ten (2, 10);
    for (int i = 0; i < 10; ++i)
    {
        ten.setSample (0, i, 1.0f - 0.1f * (float) i);
        ten.setSample (1, i, (float) (i % 3) - 1.0f);
    }
    std::vector<std::vector<double>> tenModel (2);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 10; ++i)
            tenModel[(size_t) ch].push_back (ten.getSample (ch, i));

    struct Case { float a, d, z; int frames; };
    // These reach the minimum length (2.5 samples asked for, 4 given), stretching to four times,
    // no change of length, an attack over the whole response, and a fractional stretch with half
    // an attack.
    const Case cases[] = { { 0, 0.35f, 0.25f, 4 }, { 0, 0.35f, 4, 40 }, { 0, 0, 1, 10 }, { 1, 0.35f, 1, 10 }, { 0.5f, 1, 2.5f, 25 } };
    for (const auto& c : cases)
    {
        const auto shaped = BuiltinHybridReverbProcessor::shapeResponse (ten, c.a, c.d, c.z);
        ASSERT_EQ (shaped.getNumSamples(), c.frames) << c.z;
        EXPECT_LT (maxDifference (shaped, shapeModel (tenModel, c.a, c.d, c.z)), 1e-6) << c.a << " " << c.d << " " << c.z;
    }
    // Attack 0 leaves the first sample whole; attack 1 starts from silence.
    EXPECT_FLOAT_EQ (BuiltinHybridReverbProcessor::shapeResponse (ten, 0, 0.35f, 1).getSample (0, 0), 1.0f);
    EXPECT_EQ (BuiltinHybridReverbProcessor::shapeResponse (ten, 1, 0.35f, 1).getSample (0, 0), 0.0f);
}

TEST (HybridReverb, SignalPathMatchesTheModel)
{
    // Without the convolution, a difference can only come from the predelay, the tank or the
    // output path. The later cases bring the convolution in.
    const Params algorithmOnly { { "routing", 2 } };
    const Params cases[] = {
        algorithmOnly,
        withChanges (algorithmOnly, { { "algorithm", 1 }, { "size", 1 }, { "damping", 0 }, { "modulation", 1 } }),
        withChanges (algorithmOnly, { { "algorithm", 2 }, { "diffusion", 1 }, { "mix", 1 } }),
        withChanges (algorithmOnly, { { "algorithm", 3 }, { "decay", 1 } }),
        withChanges (algorithmOnly, { { "algorithm", 4 }, { "stereo", 2 }, { "bassMono", 1 }, { "irPostOn", 1 } }),
        withChanges (algorithmOnly, { { "eqOn", 1 }, { "eqLoFreq", 200 }, { "eqLoGain", 6 }, { "eqHiFreq", 4000 }, { "eqHiGain", -6 },
                                      { "eqPeakFreq", 1000 }, { "eqPeakGain", 9 }, { "eqPeakQ", 2 }, { "mix", 1 } }),
        withChanges (algorithmOnly, { { "stereo", 0 }, { "mix", 1 } }),
        withChanges (algorithmOnly, { { "predelay", 250 }, { "send", 0.5f }, { "mix", 1 }, { "size", 0.05f } }),
        {},                                                     // Serial: the tank hears the convolution
        { { "routing", 1 }, { "algo", 0.8f }, { "mix", 1 } },   // Parallel
        { { "routing", 3 }, { "mix", 1 }, { "predelay", 0 } },  // Convolution alone
        { { "routing", 0 }, { "irSize", 2 }, { "irDecay", 0.8f }, { "irAttack", 0.3f }, { "mix", 1 } },
    };
    const auto input = burst (24000);
    for (const auto& c : cases)
    {
        auto device = makeReverb (c);
        auto buffer = toBuffer (input);
        run (*device, buffer);
        auto shape = [&] (const char* id, double fallback) { auto it = c.find (id); return it != c.end() ? (double) it->second : fallback; };
        // The reference gets the case's shape values, or the defaults. In routing 2 the function
        // is passed along but hybridModel does not call it.
        const auto model = hybridModel (c, input, referenceConvolution (shape ("irAttack", 0), shape ("irDecay", 0.35), shape ("irSize", 1)));
        juce::String where;
        for (const auto& [id, value] : c)
            where << id << "=" << value << " ";
        EXPECT_LT (maxDifference (buffer, model), 2e-3) << where;
        // Guards against a match between two outputs that have both gone quiet.
        EXPECT_GT (peak (buffer, 0, 4800, 24000), 1e-4) << where << ": the wet tail is there";
    }
}

TEST (HybridReverb, StereoZeroIsMonoAndVintageOneStepsByATwentyFifth)
{
    auto mono = makeReverb ({ { "stereo", 0 }, { "mix", 1 } });
    auto buffer = toBuffer (burst (12000));
    run (*mono, buffer);
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        ASSERT_NEAR (buffer.getSample (0, i), buffer.getSample (1, i), 1e-7) << i;

    auto steps = makeReverb ({ { "vintage", 1 }, { "mix", 1 }, { "routing", 2 } });
    // The input is played at amplitude 8, so the wet signal spans many of the 0.04 steps. Mix 1
    // matters too: any dry part would lie between the steps.
    buffer = toBuffer (burst (12000, 4800, 8.0));
    run (*steps, buffer);
    int nonZero = 0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            const double v = buffer.getSample (ch, i) * 25.0;
            ASSERT_NEAR (v, std::round (v), 1e-4) << i;
            nonZero += v != 0.0 ? 1 : 0;
        }
    // An output of zeros lies on the grid as well, so the test also asks for a fair number of
    // samples that are not zero.
    EXPECT_GT (nonZero, 100);
}

TEST (HybridReverb, VintageGrowsCoarserWithTheControlAndASmallSettingKeepsTheTail)
{
    // The quantiser's step is vintage/25: a small setting keeps an ordinary tail (1 + 24·vintage
    // steps per unit rounded it to steps of about 1 and silenced it), and more vintage is coarser.
    const auto input = burst (24000);
    // Makes a new device for each setting, so the runs differ in vintage alone and can be compared
    // sample by sample.
    auto wetOf = [&] (float vintage) {
        auto device = makeReverb ({ { "vintage", vintage }, { "mix", 1 }, { "routing", 2 } });
        auto buffer = toBuffer (input);
        run (*device, buffer);
        return buffer;
    };
    const auto clean = wetOf (0);
    double previous = 0;
    // The settings must stay in rising order, since each worst error is compared with the one
    // before. The first has to exceed 0, which shows that even 0.01 changes the signal.
    for (float vintage : { 0.01f, 0.1f, 0.5f, 1.0f })
    {
        const auto quantised = wetOf (vintage);
        double worst = 0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < clean.getNumSamples(); ++i)
                worst = std::max (worst, (double) std::abs (quantised.getSample (ch, i) - clean.getSample (ch, i)));
        // Rounding moves a value by half a step at most: at vintage 0.5 the step is 0.02 and the
        // bound 0.01. The small extra term covers float rounding.
        EXPECT_LE (worst, vintage / 25.0 / 2 + 1e-5) << vintage << ": within half a step";
        EXPECT_GT (worst, previous) << vintage << ": coarser than the smaller setting";
        previous = worst;
        if (vintage == 0.01f)
            EXPECT_GT (peak (quantised, 0, 12000, 24000), 0.5f * peak (clean, 0, 12000, 24000)) << "the tail is kept";
    }
}

TEST (HybridReverb, ImpulseDecaysForAMinuteAtTheDefaultsAndAtEveryExtreme)
{
    // One impulse, then a minute of silence, wet only: the tail stays finite and the last second
    // is far below the second after the impulse. Under the tank's own formula the defaults' loop
    // gain g + cx was 1.012, and the same impulse stood at about 250 after a minute.
    std::vector<Params> settings { {} };
    {
        // This device only lends its parameter list. Each range end becomes a setting of its own,
        // with the rest at their defaults, so a parameter added later is covered without an edit
        // here. Mix is skipped because the worker fixes it at 1.
        BuiltinHybridReverbProcessor reference;
        for (auto* p : reference.getParameters())
        {
            auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p);
            const auto id = ranged->getParameterID();
            if (id == "mix")
                continue;
            const auto& range = ranged->getNormalisableRange();
            settings.push_back ({ { id, range.start } });
            settings.push_back ({ { id, range.end } });
        }
    }
    // All at once: the longest, widest tank with the most coupling, in each algorithm.
    for (int algo = 0; algo < 5; ++algo)
        settings.push_back ({ { "algorithm", (float) algo }, { "decay", 1 }, { "size", 1 }, { "diffusion", 1 }, { "damping", 0 }, { "modulation", 1 },
                              { "routing", 0 }, { "algo", 1 }, { "irSize", 4 }, { "irDecay", 0 } });

    // Each setting is a minute of audio: they run on a few threads of their own.
    std::atomic<size_t> next { 0 };
    // Each thread takes the next index from the shared counter until the settings run out. The
    // atomic increment gives each setting to exactly one thread, and every run has its own device.
    auto worker = [&] {
        // The floating-point mode belongs to the thread, so it has to be set inside the worker.
        // Without it, tails fading into denormal numbers could slow these long runs greatly.
        orvantix::platform::ScopedFlushToZero flushToZero;
        for (size_t k = next++; k < settings.size(); k = next++)
        {
            auto values = settings[k];
            values["mix"] = 1;
            // The same block size is used for preparing and for running, as a block above the
            // prepared maximum would pass through unprocessed.
            auto device = makeReverb (values, sr, 4096);
            const auto out = impulseResponseOf (*device, 60.0, 4096);
            juce::String where;
            for (const auto& [id, value] : values)
                where << id << "=" << value << " ";
            bool finite = true;
            for (int ch = 0; ch < 2; ++ch)
                finite = finite && BuiltinFxMath::allFinite (out.getReadPointer (ch), out.getNumSamples());
            EXPECT_TRUE (finite) << where;
            const float early = rmsOver (out, 0.0, 1.0), late = rmsOver (out, 59.0, 60.0);
            // The added 1e-7 lets settings pass that give silence throughout, such as freeze from
            // the start, where both levels are 0 and a strict comparison with 0 would fail.
            EXPECT_LT (late, 0.05f * early + 1e-7f) << where << " early " << early << " late " << late;
            EXPECT_LT (peak (out, 0, (int) (30 * sr), out.getNumSamples()), 2.0f) << where;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back (worker);
    // The workers hold references to the settings and the counter, so they must have finished
    // before this scope ends.
    for (auto& t : threads)
        t.join();
}

TEST (HybridReverb, FreezeHoldsTheTailWithoutGrowingIt)
{
    // Freeze g = 0.9995 plus the coupling made 1.0435 per pass: a frozen tail reached about 5000
    // after 20 s. Held, it stays near its level and never above it; Shimmer (0.995) fades slowly.
    for (int algo : { 0, 1, 3 })
    {
        // Algorithms 2 and 4 are left out because their loop gain under freeze, 0.995 and about
        // 0.92, lets the tail fade, so they could not meet the lower limit below.
        auto device = makeReverb ({ { "mix", 1 }, { "routing", 2 }, { "algorithm", (float) algo } });
        auto buffer = toBuffer (burst ((int) (0.5 * sr)));
        run (*device, buffer);
        // Freeze is switched on with the tank already filled. The silent buffer that follows
        // leaves the held tail as the only sound.
        set (*device, "freeze", 1);
        juce::AudioBuffer<float> held (2, (int) (20 * sr));
        held.clear();
        run (*device, held);
        const float start = rmsOver (held, 0.5, 1.5), end = rmsOver (held, 19.0, 20.0);
        EXPECT_GT (start, 1e-3f) << algo;
        // Tides moves its lines' lengths, which sways the level a little either way.
        EXPECT_LE (end, 1.25f * start) << algo << ": the frozen tail does not grow";
        // In algorithm 0 at size 0.6 the shortest line comes round about every 0.034 s. That makes
        // some 540 passes between the two windows, and 0.9995 to that power is about 0.76, clear
        // of the limit of one half.
        EXPECT_GT (end, 0.5f * start) << algo << ": the frozen tail is held";
    }
    // Frozen from the start, nothing reaches the tank or the convolution: the output is the dry part.
    auto frozen = makeReverb ({ { "freeze", 1 }, { "mix", 1 } });
    auto buffer = toBuffer (burst (24000));
    run (*frozen, buffer);
    // Exactly zero is right here, because mix 1 leaves no dry part and the freeze lets nothing
    // into an empty tank.
    EXPECT_EQ (peak (buffer, 0, 0, 24000), 0.0f);
}

TEST (HybridReverb, ShimmerIsSilentFromSilence)
{
    // The Part's y = s + 0.15·sin(8s + φ) made a 5 Hz signal of 2.0 within a second of silence.
    for (float decay : { 0.0f, 0.55f, 1.0f })
        for (float diffusion : { 0.0f, 0.55f, 1.0f })
        {
            auto device = makeReverb ({ { "algorithm", 2 }, { "mix", 1 }, { "decay", decay }, { "diffusion", diffusion } });
            juce::AudioBuffer<float> buffer (2, (int) (2 * sr));
            buffer.clear();
            run (*device, buffer);
            // Exact zero can be asked for because the model's modulation is a factor on the
            // signal: with nothing in the lines, the moving phase has nothing to act on.
            EXPECT_EQ (peak (buffer, 0, 0, buffer.getNumSamples()), 0.0f) << decay << " " << diffusion;
            EXPECT_EQ (peak (buffer, 1, 0, buffer.getNumSamples()), 0.0f) << decay << " " << diffusion;
        }
}

TEST (HybridReverb, EdgeBlocksAndChannels)
{
    // Before prepare, and for a block longer than the prepared maximum, the buffer is untouched.
    BuiltinHybridReverbProcessor unprepared;
    auto buffer = toBuffer (burst (600));
    auto copy = toBuffer (burst (600));
    juce::MidiBuffer midi;
    // processBlock is called directly, so that all 600 frames reach the device in a single block.
    // The same buffer then serves the oversized case, having come through unchanged.
    unprepared.processBlock (buffer, midi);
    EXPECT_EQ (maxDifference (buffer, burst (600)), 0.0);
    auto device = makeReverb ({ { "mix", 1 } });
    device->processBlock (buffer, midi);
    EXPECT_EQ (maxDifference (buffer, burst (600)), 0.0) << "600 frames against a 512-frame maximum";

    // A mono buffer runs the left path with the right input equal to the left.
    auto stereoDevice = makeReverb ({ { "mix", 0.5f } });
    auto monoDevice = makeReverb ({ { "mix", 0.5f } });
    auto both = burst (8000);
    // With equal inputs the stereo device computes what the mono one should, so the left channels
    // can be compared for exact equality.
    both[1] = both[0];
    auto stereoBuffer = toBuffer (both);
    run (*stereoDevice, stereoBuffer);
    juce::AudioBuffer<float> monoBuffer (1, 8000);
    monoBuffer.copyFrom (0, 0, toBuffer (both), 0, 0, 8000);
    run (*monoDevice, monoBuffer);
    for (int i = 0; i < 8000; ++i)
        ASSERT_EQ (monoBuffer.getSample (0, i), stereoBuffer.getSample (0, i)) << i;

    // Further channels pass unchanged; gains within ±0.01 dB leave the EQ out.
    auto wide = makeReverb ({ { "mix", 1 } });
    juce::AudioBuffer<float> four (4, 512);
    four.clear();
    // A single marked sample in the third channel shows whether the device clears, mixes or
    // processes anything beyond the first two.
    four.setSample (2, 3, 0.5f);
    juce::MidiBuffer none;
    wide->processBlock (four, none);
    EXPECT_EQ (four.getSample (2, 3), 0.5f);
    auto plain = makeReverb ({ { "mix", 1 } }), nearlyFlat = makeReverb ({ { "mix", 1 }, { "eqOn", 1 }, { "eqLoGain", 0.0f } });
    auto a = toBuffer (burst (4096)), b = toBuffer (burst (4096));
    run (*plain, a);
    run (*nearlyFlat, b);
    // Equality to the last bit shows that a flat EQ is skipped, not merely run with neutral
    // filters, which could still round differently.
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ (a.getSample (0, i), b.getSample (0, i));
    (void) copy;
}

namespace
{
// A device that has played one silent block, as a shape parameter finds it on a track.
struct PlayingReverb
{
    // The members below are initialised before this body runs, so the device is prepared and the
    // block exists. Playing once lets the audio side see the current shape values, so that a later
    // change stands out.
    PlayingReverb()
    {
        block.clear();
        play();
    }
    // Plays the part of the audio thread; deliverPendingRebuild, called by the tests, plays the
    // message thread. Both run on the test's own thread, so the order of the steps is fixed.
    void play() { device->processBlock (block, midi); }

    std::unique_ptr<BuiltinHybridReverbProcessor> device = makeReverb();
    juce::AudioBuffer<float> block { 2, 512 };
    juce::MidiBuffer midi;
};
} // namespace

TEST (HybridReverb, AMovedShapeParameterRebuildsOnTheMessageThreadAndTheAudioThreadTakesIt)
{
    PlayingReverb rig;
    auto& device = rig.device;
    device->deliverPendingRebuild();
    EXPECT_FALSE (device->shapedResponsePending()) << "unchanged shape parameters ask for nothing";

    // The handover takes three steps: a played block notices the new value, deliverPendingRebuild
    // shapes the response, and the next block takes it. The checks below go through them one at a
    // time.
    set (*device, "irSize", 2.0f);
    device->deliverPendingRebuild();
    EXPECT_FALSE (device->shapedResponsePending()) << "the rebuild waits for the audio thread to see the change";
    rig.play();
    device->deliverPendingRebuild();
    ASSERT_TRUE (device->shapedResponsePending());
    {
        // Counts only within this scope, which holds just the block that takes the response. The
        // shaping before it is free to allocate.
        orvantix::test::RealtimeCounter counter;
        rig.play();
        EXPECT_EQ (counter.allocations(), 0) << "taking the new response allocates nothing";
        EXPECT_EQ (counter.locks(), 0);
    }
    EXPECT_FALSE (device->shapedResponsePending());
    device->deliverPendingRebuild();
    EXPECT_FALSE (device->shapedResponsePending()) << "once shaped, the same values ask for nothing more";
}

// A shape parameter moving every block would hand the convolution's loader a response a block, each holding a
// copy of its samples, faster than it builds them.
TEST (HybridReverb, AResponseABlockReachesTheLoaderAtMostTenTimesASecondAndTheLastOneArrives)
{
    PlayingReverb rig;
    auto& device = rig.device;
    // A starting count, since preparing the device and playing the first block may already have
    // handed responses over.
    const auto before = device->responsesHandedToConvolution();

    // 48000 / 512 is 93.75, rounded up to 94 blocks.
    const int blocks = (int) std::ceil (sr / 512.0); // a second of audio
    for (int b = 0; b < blocks; ++b)
    {
        // Each block gets a different size, from 0.5 up to 1.43, so no rebuild can be skipped as
        // unchanged.
        set (*device, "irSize", 0.5f + 0.01f * (float) b);
        rig.play();
        device->deliverPendingRebuild();
    }
    const auto handed = device->responsesHandedToConvolution() - before;
    // A tenth of a second is 9.375 blocks, and a handover can happen only at a block, so the count
    // may fall slightly to either side of ten.
    EXPECT_GE (handed, 9);
    EXPECT_LE (handed, 11);

    ASSERT_TRUE (device->shapedResponsePending());
    // The size is no longer moved and nothing is rebuilt here, so only the waiting response is
    // left to be taken. The limit of one second ends the loop if that does not happen.
    for (int b = 0; b < blocks && device->shapedResponsePending(); ++b)
        rig.play();
    EXPECT_FALSE (device->shapedResponsePending()) << "the newest response is handed over once its turn comes";
}

TEST (HybridReverb, ResponseFilesAreReadAsTheirFirstTwoChannelsUpToSixSeconds)
{
    using orvantix::test::writeWav;
    orvantix::test::TempFolder temp;
    const auto folder = temp.dir;
    struct Case { const char* name; double rate; int channels; int64_t frames; int expectedFrames; };
    // The ten-second file is cut to 6 · 48000 = 288000 frames. The file at 44.1 kHz keeps its own
    // frame count, since the raw response is stored at the file's rate.
    const Case cases[] = {
        { "mono.wav", 48000, 1, 4800, 4800 },
        { "stereo.wav", 48000, 2, 9600, 9600 },
        { "four.wav", 48000, 4, 2400, 2400 },
        { "long.wav", 48000, 2, 480000, 288000 },
        { "cd.wav", 44100, 2, 44100, 44100 },
    };
    for (const auto& c : cases)
    {
        const auto file = folder.getChildFile (c.name);
        // Each channel has its own level, 0.1 for the first and 0.2 for the second, so the sample
        // checks show which channels of the file were taken.
        ASSERT_TRUE (writeWav (file, c.rate, c.channels, c.frames, [] (int ch, int64_t i) { return (float) (ch + 1) * 0.1f * (float) std::sin (0.01 * (double) i); }));
        auto device = makeReverb();
        // Loading has two steps: decodeResponseFile reads the file without a device, and
        // installResponse puts the result into one. An empty string means success.
        const auto error = device->installResponse (BuiltinHybridReverbProcessor::decodeResponseFile (file, device->deviceRate()));
        EXPECT_TRUE (error.isEmpty()) << c.name << ": " << error;
        const auto& raw = device->rawResponse();
        ASSERT_EQ (raw.getNumChannels(), 2);
        EXPECT_EQ (raw.getNumSamples(), c.expectedFrames) << c.name;
        EXPECT_EQ (device->rawResponseSampleRate(), c.rate) << c.name;
        EXPECT_TRUE (device->rawResponseFromFile());
        EXPECT_EQ (device->rawResponsePath(), file.getFullPathName());
        const int i = 100;
        const float expectedLeft = 0.1f * (float) std::sin (0.01 * i);
        EXPECT_NEAR (raw.getSample (0, i), expectedLeft, 1e-6) << c.name;
        // A mono file fills both sides with the same signal. With four channels the third and
        // fourth, at 0.3 and 0.4, must leave no trace.
        EXPECT_NEAR (raw.getSample (1, i), c.channels == 1 ? expectedLeft : 2 * expectedLeft, 1e-6) << c.name;

        // A loaded response survives prepare; the synthetic one is remade at the new rate.
        device->prepareToPlay (96000.0, 256);
        EXPECT_EQ (device->rawResponse().getNumSamples(), c.expectedFrames) << c.name;
        // Goes back to the synthetic response by hand, so that the next prepare is free to make it
        // again: 3532 samples at 44.1 kHz, whatever the file's length was.
        device->makeSyntheticRawIR();
        device->prepareToPlay (44100.0, 256);
        EXPECT_EQ (device->rawResponse().getNumSamples(), (int) (0.08 * 44100) + 4);
    }

    // A missing file, a file that is not audio and one at a rate no audio has fall back to the synthetic
    // response. At 100 Hz, the six seconds of samples read would have been 48 minutes once resampled.
    const auto text = folder.getChildFile ("notes.wav");
    ASSERT_TRUE (text.replaceWithText ("not a sound"));
    const auto slow = folder.getChildFile ("slow.wav");
    ASSERT_TRUE (writeWav (slow, 100.0, 2, 288000, [] (int, int64_t) { return 0.1f; }));
    for (const auto& file : { folder.getChildFile ("missing.wav"), text, slow })
    {
        auto device = makeReverb();
        // A good file is installed first, so the failing load has to remove a loaded response and
        // not just leave the synthetic one in place.
        ASSERT_TRUE (device->installResponse (BuiltinHybridReverbProcessor::decodeResponseFile (folder.getChildFile ("stereo.wav"), sr)).isEmpty());
        const auto error = device->installResponse (BuiltinHybridReverbProcessor::decodeResponseFile (file, sr));
        EXPECT_EQ (error, "Failed to load impulse response: " + file.getFullPathName());
        EXPECT_FALSE (device->rawResponseFromFile());
        EXPECT_EQ (device->rawResponse().getNumSamples(), 3844);
    }
}

TEST (HybridReverb, StateCarriesTheLoadedFileAndAMissingOneIsReported)
{
    using orvantix::test::writeWav;
    orvantix::test::TempFolder temp;
    const auto folder = temp.dir;
    const auto file = folder.getChildFile ("room.wav");
    ASSERT_TRUE (writeWav (file, 48000, 2, 9600, [] (int ch, int64_t i) { return ch == 0 ? 0.5f * std::exp (-0.001f * (float) i) : 0.0f; }));

    auto saved = makeReverb ({ { "decay", 0.8f } });
    ASSERT_TRUE (saved->installResponse (BuiltinHybridReverbProcessor::decodeResponseFile (file, sr)).isEmpty());
    juce::MemoryBlock state;
    saved->getStateInformation (state);
    const auto json = juce::JSON::parse (state.toString());
    EXPECT_EQ (json["irPath"].toString(), file.getFullPathName());
    EXPECT_EQ ((int) json["v"], 1);

    auto restored = makeReverb();
    // This call has no return value, so a file that cannot be loaded is reported through
    // stateError. The path in the state is enough for the device to read the file again by itself.
    restored->setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_TRUE (restored->stateError().isEmpty());
    EXPECT_TRUE (restored->rawResponseFromFile());
    EXPECT_EQ (restored->rawResponse().getNumSamples(), 9600);
    // The parameter holds a normalised value from 0 to 1, which has to be converted before it can
    // be compared with the plain 0.8.
    EXPECT_NEAR (param (*restored, "decay")->convertFrom0to1 (param (*restored, "decay")->getValue()), 0.8f, 1e-6);

    // The same state once the file is gone: parameters restored, synthetic response, reported once.
    ASSERT_TRUE (file.deleteFile());
    auto orphan = makeReverb();
    orphan->setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_EQ (orphan->stateError(), "Failed to load impulse response: " + file.getFullPathName());
    EXPECT_FALSE (orphan->rawResponseFromFile());
    EXPECT_EQ (orphan->rawResponse().getNumSamples(), 3844);
    EXPECT_NEAR (param (*orphan, "decay")->convertFrom0to1 (param (*orphan, "decay")->getValue()), 0.8f, 1e-6);

    // A state without a file returns a loaded device to the synthetic response.
    juce::MemoryBlock plainState;
    makeReverb()->getStateInformation (plainState);
    EXPECT_FALSE (juce::JSON::parse (plainState.toString()).hasProperty ("irPath"));
    // This device still has the samples of the deleted file in memory. The state names no path,
    // and that alone has to make it drop them.
    restored->setStateInformation (plainState.getData(), (int) plainState.getSize());
    EXPECT_FALSE (restored->rawResponseFromFile());
}
