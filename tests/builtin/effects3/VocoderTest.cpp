// Vocoder: the whole device against a double-precision model written from its description
// (every carrier, band count and range rule, unvoiced noise, enhance, gate, level, mono,
// side-listen, the sidechain on its own bus and its fallbacks); silence in gives silence out; the
// dry path is exact.

#include "builtin/effects3/BuiltinVocoderProcessor.h"
#include "support/BuiltinTestSupport.h"
#include "support/LcgModel.h"
#include "../effects2/Effects2TestSupport.h"

using namespace builtintest;
using effects2test::peakOf;
using effects2test::Stereo;

namespace
{
// Plays a speech-like burst and a sidechain through the vocoder and compares the result with a
// double-precision model of the whole device. The helper that builds the device fixes its buses
// and restarts its random sequence before the settings go in, so that the model's fresh generator
// yields the same numbers. Device and model both work in blocks of 512, because the presence of a
// sidechain signal is decided once per block. The last test checks that silence stays silent and
// that a mix of 0 returns the input exactly.
constexpr double sr = 48000.0;

/** A vocoder as the engine loads it, with its sidechain bus enabled as stereo (or left off), its
    random sequence started from seed 1 and the plain values set. */
std::unique_ptr<juce::AudioProcessor> vocoder (const Params& values, bool sidechainBus)
{
    auto device = createBuiltinEffect ("vocoder");
    auto layout = device->getBusesLayout();
    layout.inputBuses.getReference (1) = sidechainBus ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::disabled();
    // The layout has to be settled before the device is prepared, and process later passes four
    // channels or two to match it.
    EXPECT_TRUE (device->setBusesLayout (layout));
    device->prepareToPlay (sr, 512);
    device->reset();
    for (const auto& [id, v] : values)
        set (*device, id, v);
    return device;
}

/** Main (channels 0, 1) and sidechain (2, 3) of a run, in double precision. */
struct Signals
{
    Stereo main, side;
};

/** The device from its description. `sideBus` says whether the sidechain bus is there. */
Stereo model (const Signals& in, bool sideBus, const effects2test::Reader& p)
{
    constexpr int kBands[] { 4, 8, 16, 16 };
    // The last setting, shown as 32, also runs 16 bands; they are made 1.8 times wider below.
    const int bandIndex = (int) p ("bands"), count = kBands[bandIndex];
    // These two lines keep hi above lo even when the range is set upside down: 2000 and 500 give
    // lo = 450, then hi = max(500, 495) = 500.
    const double lo = std::min (p ("rangeLo"), 0.9 * p ("rangeHi"));
    const double hi = std::max (p ("rangeHi"), 1.1 * lo);
    const double bw = p ("bandwidth") * (bandIndex == 3 ? 1.8 : 1.0);
    const double aa = std::exp (-1 / (p ("attack") * 0.001 * sr)), ar = std::exp (-1 / (p ("release") * 0.001 * sr));
    const double g = std::pow (10.0, p ("level") / 20), c = std::exp (-2 * M_PI * p ("scHpf") / sr);
    const double d = 110 * p ("formant") / sr;
    const int carrier = (int) p ("carrier");
    // Asking for the sidechain and having it are kept apart: a request without a bus still
    // overrides the chosen carrier and then falls back to the main right channel.
    const bool requested = carrier == 1 || p ("sidechainOn") >= 0.5, listen = p ("sideListen") >= 0.5, mono = p ("monoStereo") < 0.5;
    const double mix = p ("mix"), depth = p ("depth"), unvoiced = p ("unvoiced"), enhance = p ("enhance"), gate = p ("gate");
    const bool available = requested && sideBus;

    double a[16], b[16];
    for (int k = 0; k < count; ++k)
    {
        // Bands are spaced by equal ratios: four of them from 100 to 800 sit at 100, 200, 400 and
        // 800 before the formant factor.
        const double f = std::clamp (lo * std::pow (hi / lo, (double) k / (count - 1)) * p ("formant"), 40.0, 0.45 * sr);
        // Inside its limits this makes the bandwidth f / q equal to 40 + 0.25 * f * bw: 290 at f =
        // 1000 and bw = 1, so q is about 3.4.
        const double q = std::clamp (f / (40 + 0.25 * f * bw), 0.5, 8.0);
        a[k] = std::exp (-2 * M_PI * f / sr);
        b[k] = std::exp (-2 * M_PI * (f / q) / sr);
    }
    // e, p1 and p2 belong to the modulator and exist once per band; q1 and q2 filter the carrier
    // and exist per channel as well.
    double e[16] {}, p1[16] {}, p2[16] {}, q1[2][16] {}, q2[2][16] {}, h[2] {}, phi = 0;
    LcgModel lcg;

    const size_t frames = in.main[0].size();
    Stereo out (2, std::vector<double> (frames));
    // Must equal the block length used by process below, or the fallback would switch on different
    // frames.
    const size_t blockSize = 512;
    for (size_t start = 0; start < frames; start += blockSize)
    {
        const size_t end = std::min (frames, start + blockSize);
        bool active = false;
        if (available)
            for (size_t i = start; i < end; ++i)
                active = active || std::abs (in.side[0][i]) > 1e-6 || std::abs (in.side[1][i]) > 1e-6;
        for (size_t i = start; i < end; ++i)
        {
            const double xL = in.main[0][i], xR = in.main[1][i];
            const double s[2] { available ? in.side[0][i] : xR, available ? in.side[1][i] : xR };
            double hp[2];
            for (int ch = 0; ch < 2; ++ch)
            {
                // Subtracting a low-pass leaves the high-pass. It runs whether or not its output
                // is used, so its memory stays current.
                h[ch] = c * h[ch] + (1 - c) * s[ch];
                hp[ch] = s[ch] - h[ch];
            }
            // Listening skips everything after this point: mix, level, the bands and the random
            // draws.
            if (listen)
            {
                out[0][i] = hp[0];
                out[1][i] = hp[1];
                continue;
            }
            double cr[2];
            // A silent block falls back to the right channel without the high-pass. The noise
            // carrier draws its number here, ahead of the unvoiced noise further down, and that
            // order has to hold.
            if (requested)
            {
                cr[0] = active ? hp[0] : xR;
                cr[1] = active ? hp[1] : xR;
            }
            else if (carrier == 2)
                cr[0] = cr[1] = xL;
            else if (carrier == 0)
                cr[0] = cr[1] = 2 * lcg.uniform() - 1;
            else
                cr[0] = cr[1] = 2 * phi - 1;
            // The saw keeps advancing even while a sidechain stands in for it.
            if (carrier == 3)
            {
                phi += d;
                if (phi >= 1)
                    phi -= 1;
            }
            double y[2] {}, m = 0;
            for (int k = 0; k < count; ++k)
            {
                // Only the left input acts as modulator. A band is the difference of two
                // low-passes in series, and the carrier goes through the same pair.
                p1[k] = a[k] * p1[k] + (1 - a[k]) * xL;
                p2[k] = b[k] * p2[k] + (1 - b[k]) * p1[k];
                const double level = std::abs (p1[k] - p2[k]);
                e[k] = level > e[k] ? aa * e[k] + (1 - aa) * level : ar * e[k] + (1 - ar) * level;
                for (int ch = 0; ch < 2; ++ch)
                {
                    q1[ch][k] = a[k] * q1[ch][k] + (1 - a[k]) * cr[ch];
                    q2[ch][k] = b[k] * q2[ch][k] + (1 - b[k]) * q1[ch][k];
                    y[ch] += (q1[ch][k] - q2[ch][k]) * e[k] * depth;
                }
                m += level;
            }
            // The fewer the bands pick up, the more noise is let in: m = 0.1 gives v = 0.6. The
            // number is drawn even when unvoiced is 0, which keeps the sequence in step.
            const double v = 1 - std::min (4 * m, 1.0), n = 2 * lcg.uniform() - 1;
            // The gate opens over a ramp: at gate 1 it starts at m = 0.25 and is fully open at
            // 0.51. At gate 0 it still closes for m = 0, so silence lets no noise through.
            const double gg = std::clamp ((m - 0.25 * gate) / (0.25 * gate + 0.01), 0.0, 1.0);
            for (auto& yc : y)
            {
                // Dividing by the root of the band count keeps the loudness comparable between
                // settings. Enhance then pushes the result away from the lowest band's second
                // low-pass.
                yc = yc / std::sqrt ((double) count) + v * n * unvoiced;
                yc += enhance * (yc - p2[0]);
                yc *= gg * g;
            }
            const double wet[2] { mono ? (y[0] + y[1]) / 2 : y[0], mono ? (y[0] + y[1]) / 2 : y[1] };
            out[0][i] = xL * (1 - mix) + wet[0] * mix;
            out[1][i] = xR * (1 - mix) + wet[1] * mix;
        }
    }
    return out;
}

/** Runs the device in blocks of 512 over main and (when the bus is there) sidechain. */
Stereo process (juce::AudioProcessor& device, const Signals& in, bool sideBus)
{
    const int frames = (int) in.main[0].size();
    juce::AudioBuffer<float> buffer (sideBus ? 4 : 2, frames);
    // The main pair goes to channels 0 and 1 and the sidechain to 2 and 3; without the bus the
    // side signal is ignored.
    for (int i = 0; i < frames; ++i)
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            buffer.setSample (ch, i, (float) (ch < 2 ? in.main[(size_t) ch][(size_t) i] : in.side[(size_t) ch - 2][(size_t) i]));
    run (device, buffer, 512);
    Stereo out (2, std::vector<double> ((size_t) frames));
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
            out[(size_t) ch][(size_t) i] = buffer.getSample (ch, i);
    return out;
}

/** Speech-like modulator: bursts of two partials; a saw-rich sidechain that falls silent for its
    last 2048 frames (the fallback to the main right channel). */
Signals material (int frames)
{
    Signals r { effects2test::asFloat (burst (frames, frames)), Stereo (2, std::vector<double> ((size_t) frames)) };
    // The silent tail is four blocks of 512. Both lengths used here are multiples of 512, so the
    // sidechain stops on a block boundary.
    for (int i = 0; i < frames - 2048; ++i)
    {
        r.side[0][(size_t) i] = (float) (0.4 * (2 * std::fmod (i * 150.0 / sr, 1.0) - 1));
        r.side[1][(size_t) i] = (float) (0.3 * std::sin (2 * M_PI * 523.0 * i / sr));
    }
    return r;
}
} // namespace

TEST (Vocoder, MatchesADoublePrecisionModelForEveryCarrierAndBandSetting)
{
    struct Case { Params values; bool sideBus; };
    const Case cases[] = {
        { {}, false },                                                                        // noise carrier, 16 bands
        { { { "carrier", 2 }, { "bands", 0 }, { "enhance", 1 }, { "gate", 1 } }, false },      // modulator, 4 bands
        { { { "carrier", 3 }, { "formant", 2 }, { "bands", 1 }, { "monoStereo", 0 } }, false }, // 220 Hz saw, mono
        { { { "carrier", 3 }, { "bands", 3 }, { "bandwidth", 4 }, { "level", 12 } }, false },   // "32": 16 wider bands
        { { { "rangeLo", 2000 }, { "rangeHi", 500 }, { "carrier", 2 } }, false },               // lo 450, hi 500
        { { { "carrier", 1 }, { "attack", 0.1f }, { "release", 500 }, { "scHpf", 2000 } }, true },    // external, then silent
        { { { "carrier", 1 } }, false },                                                       // external with no bus
        { { { "carrier", 3 }, { "sidechainOn", 1 }, { "unvoiced", 1 }, { "mix", 0.5f } }, true },  // saw replaced by the sidechain
        { { { "sideListen", 1 }, { "sidechainOn", 1 }, { "scHpf", 20 } }, true },
        { { { "sideListen", 1 } }, false },                                                    // listens to the main right channel
        { { { "depth", 0.3f }, { "formant", 0.5f }, { "rangeLo", 50 }, { "rangeHi", 16000 }, { "level", -24 } }, false },
    };
    const auto input = material (12288);
    for (const auto& c : cases)
    {
        auto device = vocoder (c.values, c.sideBus);
        const auto out = process (*device, input, c.sideBus);
        const auto expected = model (input, c.sideBus, effects2test::readerOf (*device));
        // The allowed error grows with the peak of the expected signal once that exceeds 1, as
        // high level settings scale the rounding too.
        EXPECT_LT (effects2test::maxDifference (out, expected), 1e-4 * std::max (1.0, peakOf (expected))) << "case " << (&c - cases);
    }
}

TEST (Vocoder, SilenceInGivesSilenceOutAtEveryGateAndMixZeroIsExact)
{
    for (float gate : { 0.0f, 0.05f, 1.0f })
        for (float carrier : { 0.0f, 3.0f })
        {
            // Unvoiced at 1 is the hardest case, since without input the noise share v is at its
            // largest and only the gate holds it back.
            auto device = vocoder ({ { "gate", gate }, { "carrier", carrier }, { "unvoiced", 1 } }, false);
            const Signals silent { Stereo (2, std::vector<double> (4096)), Stereo (2, std::vector<double> (4096)) };
            EXPECT_EQ (peakOf (process (*device, silent, false)), 0.0) << "gate " << gate << " carrier " << carrier;
        }
    const auto input = material (4096);
    // The sidechain bus is on and carries signal, so equality also shows that none of it leaks
    // into the dry path.
    auto dry = vocoder ({ { "mix", 0 } }, true);
    EXPECT_EQ (effects2test::maxDifference (process (*dry, input, true), input.main), 0.0);
}
