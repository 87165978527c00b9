// Reverb: a double-precision model of the whole signal path, plus the behaviour its controls
// promise (tail length, freeze, width, release).

#include "support/BuiltinTestSupport.h"

#include <cstring>
#include <map>

using namespace builtintest;

namespace
{

// Tests the reverb against reverbModel, which recomputes the signal path sample by sample, and
// against a few measured properties. In the model the input is band-limited and predelayed, then
// feeds eight early taps and, through four diffusers, a feedback network of eight lines per
// channel. The network's output passes a chorus and joins the early taps before width and mix.
// Line is the delay used throughout, and render runs the device on the same input and block length
// as the model. Other tests cover tail length, freezing, unprepared use and block size.
Params reverbDefaults()
{
    return { { "mix", 1 }, { "size", 1 }, { "decay", 0.55f }, { "width", 1 }, { "predelay", 2.5f }, { "diffusion", 0.6f },
             { "scale", 0.4f }, { "reflect", 0 }, { "diffuseMix", 0 }, { "shape", 0.5f }, { "loCut", 80 }, { "hiCut", 12000 },
             { "shelfLo", 90 }, { "shelfHi", 4500 }, { "shelfLoGain", 0 }, { "shelfHiGain", 0 }, { "chorusAmt", 0.02f },
             { "chorusRate", 0.02f }, { "spinAmt", 3 }, { "spinRate", 0.25f }, { "freeze", 0 }, { "freezeFlat", 1 },
             { "chorusOn", 1 }, { "spinOn", 1 } };
}

// A circular delay whose write moves pos on, so after a write at(1) is the newest sample. Reading
// at(d) before the write gives a delay of d samples, and after it d - 1.
struct Line
{
    std::vector<double> b;
    int pos = 0;
    explicit Line (size_t n = 4) : b (n) {}
    int len() const { return (int) b.size(); }
    double at (int back) const { return b[(size_t) (((pos - back) % len() + len()) % len())]; }
    double frac (double d) const
    {
        // Keeps both interpolation points within the line. The smallest size used, 4, still leaves
        // a range of 1 to 2.
        d = juce::jlimit (1.0, (double) len() - 2, d);
        const int n = (int) std::floor (d);
        return (1 - (d - n)) * at (n) + (d - n) * at (n + 1);
    }
    void write (double x) { b[(size_t) pos] = x; pos = (pos + 1) % len(); }
};

void reverbModel (const Params& p, std::vector<std::vector<double>>& io, int block, double fs)
{
    auto L = [fs] (double f) { return std::max<size_t> (4, (size_t) std::ceil (f * fs)); };
    auto on = [&] (const char* id) { return p.at (id) >= 0.5f; };
    Line pre[2] = { Line (L (0.3)), Line (L (0.3)) }, early[2] = { Line (L (0.2)), Line (L (0.2)) };
    Line chorus[2] = { Line (L (0.05)), Line (L (0.05)) };
    std::vector<Line> diff[2] = { std::vector<Line> (4, Line (L (0.08))), std::vector<Line> (4, Line (L (0.08))) };
    std::vector<Line> net[2] = { std::vector<Line> (8, Line (L (0.5))), std::vector<Line> (8, Line (L (0.5))) };
    const double earlyMs[8] = { 7.1, 11.3, 16.7, 22.9, 29.1, 37.7, 46.3, 55.9 };
    // These are milliseconds before scaling. With size and scale at 1 the longest line is 67.1 *
    // 1.25 * 1.5 = 126 ms, and about 136 ms on the right, well within the 0.5 s buffers.
    const double fdnMs[8] = { 29.7, 37.1, 41.3, 43.7, 47.9, 53.3, 59.3, 67.1 };
    const double pans[8] = { 0.25, 0.75, 0.5, 0.75, 0.25, 0.5, 0.25, 0.75 };
    const double diffMs[4] = { 4.7, 7.3, 11.9, 17.3 };
    double damp[2][8] {}, shelf[2][8] {}, lc[2] {}, hc[2] {};
    double size = p.at ("size"), chorusPhase = 0, spinPhase = 0;

    const double sh = p.at ("shape");
    const double a = sh <= 0.5 ? 2 * sh : 2 * sh - 1, b = sh <= 0.5 ? 1 - 2 * sh : 2 - 2 * sh;
    double tapGain[8];
    // a favours the late taps and b the early ones, while the last factor lowers later taps. At
    // shape 0.5, a is 1 and b is 0, so tap 0 gets 0.55 and tap 7 gets 0.44.
    for (int k = 0; k < 8; ++k)
        tapGain[k] = (0.55 + 0.45 * (k / 7.0 * a + (7 - k) / 7.0 * b)) * (1 - 0.08 * k);

    // T is the 60 dB decay time in samples: 0.2 s at decay 0, 2 s at 0.5 and 20 s at 1.
    const double T = 0.2 * std::pow (100.0, std::min (1.0f, p.at ("decay"))) * fs;
    const int P = std::max (1, std::min ((int) std::lround (p.at ("predelay") * 0.001 * fs), pre[0].len() - 2));
    const double reflectGain = std::pow (10.0, p.at ("reflect") / 20), lateGain = std::pow (10.0, p.at ("diffuseMix") / 20);
    auto alpha = [fs] (double F) { F = F < 20 ? 20 : std::min (F, 0.45 * fs); return 1 - std::min (std::exp (-2 * M_PI * F / fs), 0.999); };
    const double aLo = alpha (p.at ("loCut")), aHi = alpha (p.at ("hiCut")), aShelf = alpha (p.at ("shelfLo"));
    // m is how far the loop signal is moved towards its low-passed copy: 0.15 at -24 dB, 0.575 at
    // 0 dB and 1 at +24 dB.
    const double m = juce::jlimit (0.0, 1.0, 0.15 + 0.85 * (p.at ("shelfLoGain") + 24) / 48);
    const double hg = p.at ("shelfHiGain");
    // The factor goes from 1.25 at -12 dB to 0.75 at +12 dB and stays there beyond. A cut thus
    // raises c and darkens the loop: for 4500 Hz at 48 kHz, -18 dB turns 0.555 into 0.694.
    const double kDamp = hg / 24 > 0.5 ? 0.75 : (hg / 24 < -0.5 ? 1.25 : 1 - hg / 48);
    const double fHi = std::min ((double) p.at ("shelfHi"), 0.45 * fs);
    const double c = juce::jlimit (0.05, 0.98, std::min (std::exp (-2 * M_PI * fHi / fs), 0.999) * kDamp);
    const double sizeCoeff = 1 - std::exp (-1 / (0.08 * fs));
    const double g = juce::jlimit (0.0, 0.85, 0.15 + 0.7 * p.at ("diffusion"));
    // At full amount the chorus swings by 4 ms around 8 ms, so its delay stays positive.
    const double chorusInc = p.at ("chorusRate") * 2 * M_PI / fs, base = 0.008 * fs, depth = p.at ("chorusAmt") * 0.004 * fs;
    const bool chorusActive = on ("chorusOn") && p.at ("chorusAmt") > 0.0001f;
    const double spinInc = p.at ("spinRate") * 2 * M_PI / fs;
    const double C = 0.7 + 0.8 * p.at ("scale");
    const bool frozen = on ("freeze"), flat = frozen && on ("freezeFlat");
    const double mix = p.at ("mix"), width = p.at ("width");
    int diffDelay[2][4] {};

    const int n = (int) io[0].size();
    for (int i = 0; i < n; ++i)
    {
        // The diffuser lengths are taken once per block from the size at that moment, so block has
        // to match the device's. At the defaults the first one is 4.7 * 0.98 * 1.25 = 5.76 ms,
        // which is 276 samples left and 296 right.
        if (i % block == 0)
            for (int s = 0; s < 4; ++s)
            {
                const double ms = diffMs[s] * (0.5 + 1.2 * p.at ("scale")) * (0.35 + 0.9 * size);
                for (int ch = 0; ch < 2; ++ch)
                    diffDelay[ch][s] = std::min (std::max ((int) std::lround (ms * (ch == 0 ? 1.0 : 1.07) * 0.001 * fs), 2), diff[ch][s].len() - 2);
            }

        size += sizeCoeff * (p.at ("size") - size);
        const double S = 0.35 + 0.9 * size;
        spinPhase += spinInc;
        if (spinPhase > 2 * M_PI)
            spinPhase -= 2 * M_PI;
        const double spinMs = on ("spinOn") ? 0.15 * p.at ("spinAmt") * std::sin (spinPhase) : 0.0;

        double x[2] = { io[0][(size_t) i], io[1][(size_t) i] }, pd[2], er[2] = { 0, 0 }, y[2], out[2] = { 0, 0 };
        for (int ch = 0; ch < 2; ++ch)
        {
            lc[ch] += aLo * (x[ch] - lc[ch]);
            hc[ch] += aHi * ((x[ch] - lc[ch]) - hc[ch]);
            pre[ch].write (hc[ch]);
            pd[ch] = pre[ch].at (P);
            early[ch].write (pd[ch]);
            for (int k = 0; k < 8; ++k)
            {
                const double t = std::max (earlyMs[k] * S + spinMs * (0.3 + 0.1 * k), 0.5);
                const double d = t * 0.001 * fs * (ch == 0 ? 1.0 : 1.03);
                er[ch] += tapGain[k] * early[ch].frac (d) * (ch == 0 ? 1 - pans[k] : pans[k]);
            }
            // Freezing cuts the input to the diffusers and so to the network, while the early taps
            // keep receiving it.
            y[ch] = frozen ? 0.0 : pd[ch];
            for (int s = 0; s < 4; ++s)
            {
                const double v = diff[ch][s].at (diffDelay[ch][s]);
                // The write needs the old y, so it comes before y is replaced. With g at most 0.85
                // the diffuser's own echo dies away.
                diff[ch][s].write (y[ch] + g * v);
                y[ch] = v - g * y[ch];
            }
        }

        double r[2][8], sum[2] = { 0, 0 }, dk[8];
        // The lines are all read before one is written, because the feedback into a line needs the
        // sum over its channel.
        for (int k = 0; k < 8; ++k)
        {
            dk[k] = fdnMs[k] * S * C * 0.001 * fs;
            const double d = dk[k] < 2 ? 2 : std::min (dk[k], (double) net[0][0].len() - 2);
            r[0][k] = net[0][k].frac (d);
            r[1][k] = net[1][k].frac (d * (1 + 0.012 * k));
            sum[0] += r[0][k];
            sum[1] += r[1][k];
        }
        for (int k = 0; k < 8; ++k)
        {
            const double gk = std::min (frozen ? 0.9995 : std::pow (10.0, -3 * std::max (dk[k], 2.0) / T), 0.9997);
            for (int ch = 0; ch < 2; ++ch)
            {
                // Taking a quarter of the sum from eight lines keeps their total energy: eight
                // ones have the sum 8 and become eight minus ones. The decay thus comes from gk
                // and the loop filters.
                double v = r[ch][k] - 0.25 * sum[ch];
                if (! flat)
                {
                    shelf[ch][k] += aShelf * (v - shelf[ch][k]);
                    v += m * (shelf[ch][k] - v);
                    damp[ch][k] = (1 - c) * v + c * damp[ch][k];
                    v = damp[ch][k];
                }
                net[ch][k].write (v * gk + 0.125 * y[ch]);
            }
            // The sign patterns, + - + - on the left and + + - - on the right, are orthogonal,
            // which lowers the correlation between the channels.
            out[0] += (k % 2 == 0 ? 1 : -1) * r[0][k];
            out[1] += (k == 0 || k == 1 || k == 4 || k == 5 ? 1 : -1) * r[1][k];
        }

        double late[2] = { lateGain / 8 * out[0], lateGain / 8 * out[1] };
        if (chorusActive)
        {
            chorusPhase += chorusInc;
            if (chorusPhase > 2 * M_PI)
                chorusPhase -= 2 * M_PI;
            for (int ch = 0; ch < 2; ++ch)
            {
                chorus[ch].write (late[ch]);
                late[ch] = chorus[ch].frac (base + depth * std::sin (chorusPhase + (ch == 0 ? 0.0 : 1.7)));
            }
        }
        const double wl = reflectGain * er[0] + late[0], wr = reflectGain * er[1] + late[1];
        const double mid = 0.5 * (wl + wr), side = 0.5 * (wl - wr) * width;
        io[0][(size_t) i] = mix * (mid + side) + (1 - mix) * x[0];
        io[1][(size_t) i] = mix * (mid - side) + (1 - mix) * x[1];
    }
}

std::vector<std::vector<double>> clicksAndTone (int frames)
{
    std::vector<std::vector<double>> s (2, std::vector<double> ((size_t) frames));
    for (int i = 0; i < frames; ++i)
    {
        // A burst of 0.2 s with a raised-cosine fade at both ends, followed by silence in which
        // the tail can be compared.
        const double t = i / 48000.0, env = i < 9600 ? 0.5 - 0.5 * std::cos (2 * M_PI * i / 9600.0) : 0.0;
        s[0][(size_t) i] = (float) (env * 0.4 * std::sin (2 * M_PI * 220 * t));
        s[1][(size_t) i] = (float) (env * 0.3 * std::sin (2 * M_PI * 330 * t + 0.5));
    }
    return s;
}

juce::AudioBuffer<float> render (const Params& p, const std::vector<std::vector<double>>& input, int block = 512)
{
    auto device = make ("reverb");
    for (const auto& [id, value] : p)
        set (*device, id, value);
    juce::AudioBuffer<float> b (2, (int) input[0].size());
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < b.getNumSamples(); ++i)
            b.setSample (ch, i, (float) input[(size_t) ch][(size_t) i]);
    device->prepareToPlay (48000.0, block); // picks up "size" as the smoothed start
    run (*device, b, block);
    return b;
}
} // namespace

TEST (BuiltinReverb, MatchesModel)
{
    struct Case { const char* what; Params changes; };
    const Case cases[] = {
        { "defaults", {} },
        { "small dark room", { { "size", 0.3f }, { "decay", 0.2f }, { "shelfHiGain", -18 }, { "shelfLoGain", 9 }, { "shape", 0.8f }, { "predelay", 40 } } },
        { "no chorus, no spin, narrow, half wet", { { "chorusOn", 0 }, { "spinOn", 0 }, { "width", 0.3f }, { "mix", 0.5f }, { "diffusion", 1 } } },
        { "frozen, loop filtered", { { "freeze", 1 }, { "freezeFlat", 0 }, { "reflect", -20 } } },
        { "long, wide chorus", { { "decay", 1 }, { "chorusAmt", 0.8f }, { "chorusRate", 1.5f }, { "scale", 1 }, { "spinAmt", 10 } } },
    };
    const int frames = 48000;
    for (const auto& c : cases)
    {
        auto p = reverbDefaults();
        for (const auto& [id, value] : c.changes)
            p[id] = value;
        auto expected = clicksAndTone (frames);
        // The device must be rendered first, since the model overwrites expected with its output.
        auto out = render (p, expected);
        reverbModel (p, expected, 512, 48000);
        double worst = 0, energy = 0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < frames; ++i)
            {
                worst = std::max (worst, std::abs (out.getSample (ch, i) - expected[(size_t) ch][(size_t) i]));
                energy = std::max (energy, std::abs (expected[(size_t) ch][(size_t) i]));
            }
        // energy holds the largest model sample. Without this check two silent outputs would count
        // as a match.
        EXPECT_GT (energy, 0.01) << c.what;
        EXPECT_LT (worst, 2e-3 * std::max (energy, 1.0)) << c.what;
    }
}

TEST (BuiltinReverb, TailLengths)
{
    struct Case { float decay; bool freeze; double seconds; };
    // The expected tail is 1.2 times the decay time: 20 s gives 24 and 2 s gives 2.4. For decay 0
    // the product 0.24 s is raised to 0.5 s, and the frozen case expects 30 s.
    const Case cases[] = { { 1.0f, false, 24.0 }, { 0.0f, false, 0.5 }, { 0.5f, false, 2.4 }, { 0.2f, true, 30.0 } };
    for (const auto& c : cases)
    {
        auto device = make ("reverb");
        set (*device, "decay", c.decay);
        set (*device, "freeze", c.freeze ? 1.0f : 0.0f);
        EXPECT_NEAR (device->getTailLengthSeconds(), c.seconds, 1e-6) << c.decay;
    }
}

TEST (BuiltinReverb, FreezeHoldsTheLateSoundAndWidthZeroIsMono)
{
    const int frames = 48000 * 3;
    auto input = clicksAndTone (frames);
    auto open = render (reverbDefaults(), input);

    // Frozen from the start, the burst never enters the network; so freeze after it instead.
    auto device = make ("reverb");
    juce::AudioBuffer<float> frozen (2, frames);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
            frozen.setSample (ch, i, (float) input[(size_t) ch][(size_t) i]);
    // first and rest are views into frozen, so both runs work in place. The burst ends at sample
    // 9600, so by 24000 the network holds its tail.
    juce::AudioBuffer<float> first (frozen.getArrayOfWritePointers(), 2, 0, 24000);
    run (*device, first);
    set (*device, "freeze", 1);
    juce::AudioBuffer<float> rest (frozen.getArrayOfWritePointers(), 2, 24000, frames - 24000);
    run (*device, rest);
    // The open tail falls 60 dB in about 2.5 s, so the last half second tells the two apart.
    EXPECT_GT (rms (frozen, 0, frames - 24000, frames), 10.0f * rms (open, 0, frames - 24000, frames));

    auto p = reverbDefaults();
    // With width 0 both outputs are the mid signal, and mix 1 leaves out the dry input, so exact
    // equality can be asked for.
    p["width"] = 0;
    auto mono = render (p, clicksAndTone (24000));
    for (int i = 0; i < 24000; ++i)
        ASSERT_EQ (mono.getSample (0, i), mono.getSample (1, i)) << i;
}

TEST (BuiltinReverb, UnpreparedOrReleasedPassesAudioAndOneChannelWorks)
{
    auto unprepared = createBuiltinEffect ("reverb");
    auto buffer = sine (500.0f, 0.5f, 256);
    const auto copy = buffer;
    juce::MidiBuffer midi;
    unprepared->processBlock (buffer, midi);
    EXPECT_EQ (buffer.getSample (0, 77), copy.getSample (0, 77));

    auto device = make ("reverb");
    device->releaseResources();
    device->processBlock (buffer, midi);
    EXPECT_EQ (buffer.getSample (1, 99), copy.getSample (1, 99));

    device->prepareToPlay (48000.0, 256);
    juce::AudioBuffer<float> one (1, 4096);
    for (int i = 0; i < 4096; ++i)
        one.setSample (0, i, i == 0 ? 1.0f : 0.0f);
    run (*device, one);
    EXPECT_GT (rms (one, 0, 0, 4096), 0.0f);
    for (int i = 0; i < 4096; ++i)
        ASSERT_TRUE (std::isfinite (one.getSample (0, i)));
}

TEST (BuiltinReverb, BlockSizeChangesNoSample)
{
    // The network is read and written a run at a time where every line is at least a run long,
    // and sample by sample where one is not (the smallest room at 4 kHz); at a held size the
    // output is the same to the bit at any block size. (While the size moves, the diffusers
    // take it once per block.)
    struct Case { const char* what; double rate; };
    for (const auto& c : { Case { "48 kHz", 48000.0 }, Case { "4 kHz", 4000.0 } })
    {
        const int frames = (int) c.rate;
        const auto input = clicksAndTone (frames);
        auto renderIn = [&] (int block) {
            auto device = make ("reverb", c.rate, block);
            for (const auto& [id, value] : reverbDefaults())
                set (*device, id, value);
            set (*device, "size", 0.0f);
            // These settings make the lines short. At 4 kHz the first diffuser has 4 samples and
            // the first network line about 31, fewer than a block of 32. At 48 kHz they have 44
            // and about 369.
            set (*device, "scale", 0.05f);
            device->reset(); // the size taken as it stands, not smoothed towards
            juce::AudioBuffer<float> b (2, frames);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < frames; ++i)
                    b.setSample (ch, i, (float) input[(size_t) ch][(size_t) i]);
            run (*device, b, block);
            return b;
        };
        // Blocks of one sample leave nothing to process in runs, which makes this the reference.
        const auto reference = renderIn (1);
        // Neither frame count is a multiple of 7 or 512, so a short last block is covered too.
        for (int block : { 7, 32, 100, 512 })
        {
            const auto out = renderIn (block);
            for (int ch = 0; ch < 2; ++ch)
                EXPECT_EQ (std::memcmp (out.getReadPointer (ch), reference.getReadPointer (ch), sizeof (float) * (size_t) frames), 0)
                    << c.what << " block " << block << " channel " << ch;
        }
    }
}
