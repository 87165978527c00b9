// Compressor and Gate against double-precision models of their detector, follower and gain laws.

#include "support/BuiltinTestSupport.h"
#include "support/DynamicsTestSupport.h"

#include <limits>
#include "builtin/effects1/BuiltinCompressorProcessor.h"

#include <map>

using namespace builtintest;

namespace
{

// The factor a one-pole follower keeps of its old value each sample, so the distance to a steady
// target falls to 1/e after ms milliseconds. At 5 ms and 48 kHz that is exp(-1/240), about 0.9958.
// A time of 0 gives exp(-inf) = 0, which makes the follower jump straight to its input.
double coeff (double ms, double sr) { return std::exp (-1.0 / (ms * 0.001 * sr)); }

// A full set of settings, because the model reads each one with at(), which throws when an id is
// absent. Cases overwrite single entries of a copy, so a setting newly read by the model needs an
// entry here too.
Params compressorDefaults()
{
    return { { "threshold", -18 }, { "ratio", 4 }, { "attack", 5 }, { "release", 100 }, { "knee", 6 },
             { "mode", 0 }, { "lookahead", 0 }, { "autoRelease", 0 }, { "autoMakeup", 0 }, { "makeup", 0 },
             { "mix", 1 }, { "sidechainOn", 0 }, { "sideListen", 0 }, { "scHpf", 150 }, { "scEqOn", 0 },
             { "scEqFreq", 200 }, { "scEqGain", 0 } };
}

// The gate's full set, needed by gateModel for the same reason. A return of 3 puts the closing
// level 3 dB under the threshold, here at -43 dB.
Params gateDefaults()
{
    return { { "threshold", -40 }, { "attack", 1 }, { "hold", 0 }, { "release", 150 }, { "floor", -70 },
             { "return", 3 }, { "lookahead", 0 }, { "flip", 0 }, { "sidechainOn", 0 }, { "sideListen", 0 },
             { "scHpf", 150 }, { "scEqOn", 0 }, { "scEqFreq", 200 }, { "scEqGain", 0 } };
}

/** Double-precision compressor written from its gain law, run over the whole signal. */
void compressorModel (const Params& p, std::vector<std::vector<double>>& io, const std::vector<std::vector<double>>* side,
                      int block, double sr)
{
    // The detector, envelope and mean square start at rest and carry over from block to block.
    // Only the release coefficient is taken anew at each block start.
    DetectorModel det;
    double env = 0, ms = 0;
    // The ring holds 10 ms plus four spare samples, 484 at 48 kHz. It must stay longer than the
    // largest lookahead of 480 samples, or the delayed read would wrap onto newer audio.
    const int N = (int) std::ceil (0.01 * sr) + 4;
    std::vector<double> ringL (N), ringR (N);
    int w = 0;
    const int la = (int) p.at ("lookahead");
    // Lookahead is a choice, not a time: 1 is 1 ms and 2 is 10 ms, so 48 and 480 samples at 48
    // kHz. Other values give no delay.
    const int D = la == 1 ? (int) (0.001 * sr) : la == 2 ? (int) (0.01 * sr) : 0;
    const int n = (int) io[0].size();
    // A ratio under 1 is held at 1, which keeps 1 - 1/r from going negative and turning reduction
    // into gain.
    const double r = std::max (1.0f, p.at ("ratio")), T = p.at ("threshold"), W = p.at ("knee");
    const int m = (int) p.at ("mode");
    const double ka = coeff (p.at ("attack"), sr);
    const double wet = p.at ("mix");
    // Auto makeup replaces the manual makeup instead of adding to it, and mode 2 falls back to the
    // manual value. With ratio 4 and threshold -18 it is 0.75 * 18 * 0.35 = 4.725 dB, and the
    // result is held between 0 and 24 dB.
    const double makeupDb = p.at ("autoMakeup") >= 0.5f && m != 2 ? juce::jlimit (0.0, 24.0, (1 - 1 / r) * T * -0.35) : p.at ("makeup");
    const double M = std::pow (10.0, makeupDb / 20);
    det.setUp (p, sr);

    for (int start = 0; start < n; start += block)
    {
        // Auto release follows the envelope as it stands when a block starts, so an envelope of
        // 0.5 gives 180 ms for the whole block. The output therefore depends on the block length,
        // and the model must be given the same one as the device.
        const double rel = p.at ("autoRelease") >= 0.5f ? juce::jlimit (20.0, 400.0, 80 + 200 * env) : p.at ("release");
        const double kr = coeff (rel, sr);
        for (int i = start; i < std::min (n, start + block); ++i)
        {
            // Switching the sidechain on has no effect without a side signal: the detector then
            // keeps listening to the main input.
            const bool fromSide = side != nullptr && p.at ("sidechainOn") >= 0.5f;
            double dl = det.run (fromSide ? (*side)[0][i] : io[0][i], 0);
            double dr = det.run (fromSide ? (*side)[1][i] : io[1][i], 1);
            // Side listen puts out the detector's own signal and skips the rest, so the ring, the
            // envelope and the makeup gain play no part in it.
            if (p.at ("sideListen") >= 0.5f)
            {
                io[0][i] = dl;
                io[1][i] = dr;
                continue;
            }
            double l = io[0][i], rr = io[1][i];
            // The current sample is stored before the delayed one is read. The detector has
            // already seen the undelayed input, so the gain starts to move D samples ahead of the
            // audio it is applied to.
            ringL[w] = l;
            ringR[w] = rr;
            if (D > 0)
            {
                l = ringL[(w - D + N) % N];
                rr = ringR[(w - D + N) % N];
            }
            w = (w + 1) % N;

            // Both channels share one envelope driven by the louder of them, so they get the same
            // gain and the stereo image stays put.
            double v = std::max (std::abs (dl), std::abs (dr));
            if (m == 1)
            {
                // The mean square is smoothed by a fixed factor per sample, a time constant of
                // about 50 samples whatever the rate. It is fed by the louder channel's value, and
                // its root then goes through the same attack and release as the peak does.
                ms = 0.98 * ms + 0.02 * v * v;
                v = std::sqrt (ms);
            }
            // Attack applies only while the level is above the envelope; an equal or lower level
            // uses release.
            const double k = v > env ? ka : kr;
            env = k * env + (1 - k) * v;

            double L = 0;
            // Envelopes at or below 1e-9, which is -180 dB, keep a gain of 0 dB, so log10 never
            // sees zero.
            if (env > 1e-9)
            {
                // The gain law in dB. Mode 2 raises levels over the threshold, by at most 24 dB.
                // Otherwise the level is reduced along a straight line above the knee and a
                // parabola inside it. At the threshold with ratio 4 and knee 6 the parabola gives
                // -0.75 * 9 / 12 = -0.5625 dB, and at the knee's upper edge it meets the line at
                // -2.25 dB. The test on W keeps a hard knee from dividing by zero.
                const double x = 20 * std::log10 (env);
                if (m == 2)
                    L = x > T ? std::min ((r - 1) * (x - T), 24.0) : 0.0;
                else if (x > T + W / 2)
                    L = (1 - 1 / r) * (T - x);
                else if (x > T - W / 2 && W > 0.001)
                    L = -(1 - 1 / r) * std::pow (W / 2 + x - T, 2) / (2 * W);
            }
            const double g = std::pow (10.0, L / 20);
            // Makeup and gain act on the wet part only. The dry part is the delayed sample as
            // well, so the two stay aligned when mixed.
            io[0][i] = l * (1 - wet) + l * M * g * wet;
            io[1][i] = rr * (1 - wet) + rr * M * g * wet;
        }
    }
}

// Runs the gate over io in place, sample by sample. The detector listens to io itself, as no side
// signal is passed in, and nothing here depends on block length. One envelope picks a target gain,
// which a second follower then approaches.
void gateModel (const Params& p, std::vector<std::vector<double>>& io, double sr)
{
    DetectorModel det;
    det.setUp (p, sr);
    // The gain starts at 1, so the gate begins open and fades towards the floor if the signal
    // starts out quiet.
    double env = 0, G = 1, holdCount = 0;
    const int N = (int) std::ceil (0.01 * sr) + 4;
    std::vector<double> ringL (N), ringR (N);
    int w = 0;
    const int la = (int) p.at ("lookahead");
    const int D = la == 1 ? (int) (0.001 * sr) : la == 2 ? (int) (0.01 * sr) : 0;
    // The gate opens at tl and closes only at tc, which lies the return amount lower. With
    // threshold -30 and return 12 it opens at -30 dB and closes at -42 dB.
    const double tl = std::pow (10.0, p.at ("threshold") / 20), tc = tl * std::pow (10.0, -p.at ("return") / 20);
    const double f = std::pow (10.0, p.at ("floor") / 20);
    const double ka = coeff (p.at ("attack"), sr), kr = coeff (p.at ("release"), sr);
    // Hold is counted in samples: 10 ms at 48 kHz is 480.
    const double H = p.at ("hold") * 0.001 * sr;
    const bool flip = p.at ("flip") >= 0.5f;

    for (size_t i = 0; i < io[0].size(); ++i)
    {
        const double dl = det.run (io[0][i], 0), dr = det.run (io[1][i], 1);
        double l = io[0][i], r = io[1][i];
        ringL[w] = l;
        ringR[w] = r;
        if (D > 0)
        {
            l = ringL[(w - D + N) % N];
            r = ringR[(w - D + N) % N];
        }
        w = (w + 1) % N;
        const double v = std::max (std::abs (dl), std::abs (dr));
        const double k = v > env ? ka : kr;
        env = k * env + (1 - k) * v;
        // Flip turns the test round, so the gate is open while the level is under the threshold.
        // The return level then has no say.
        const bool open = flip ? env < tl : env >= tl;
        double t;
        if (open)
        {
            // Each open sample refills the hold, so the countdown starts from the last sample that
            // was open.
            holdCount = H;
            t = 1;
        }
        else if (holdCount > 0)
        {
            // While the hold runs down, the target stays fully open even if the level has already
            // passed the closing level.
            holdCount -= 1;
            t = 1;
        }
        else if (! flip && env > tc)
            t = G;
        else
            t = f;
        // The gain uses the same attack and release coefficients as the envelope. Between the two
        // thresholds the target is the gain itself, so the gain rests where it is, even partway
        // through a fade.
        const double kg = t > G ? ka : kr;
        G = kg * G + (1 - kg) * t;
        io[0][i] = l * G;
        io[1][i] = r * G;
    }
}

// Runs the device and the matching model on the same signal and returns the largest difference
// between them. The model works in place and overwrites the input, so the device has to run first.
// The side signal is reversed in time, so its level moves differently from the main signal's.
double runAndCompare (const char* kind, const Params& p, bool compressor, bool withSidechain)
{
    // Half a second at 48 kHz in blocks of 480. The same block length goes to the compressor
    // model, whose auto release is set once per block.
    const int frames = 24000, block = 480;
    auto in = program (frames, 3);
    auto side = program (frames, 9);
    std::reverse (side[0].begin(), side[0].end());
    std::reverse (side[1].begin(), side[1].end());

    const auto buffer = runDynamics (kind, p, in, withSidechain ? &side : nullptr, block);
    if (compressor)
        compressorModel (p, in, withSidechain ? &side : nullptr, block, 48000.0);
    else
        gateModel (p, in, 48000.0);

    return maxDifference (buffer, in);
}
} // namespace

TEST (BuiltinCompressor, GainLawWorkedNumbers)
{
    struct Case { float levelDb, thresholdDb, ratio, kneeDb; int mode; float expectedDb; };
    const Case cases[] = {
        { -6.0f, -18.0f, 4.0f, 6.0f, 0, -9.0f },        // 12 dB over: 9 dB of reduction
        { -18.0f, -18.0f, 4.0f, 6.0f, 0, -0.5625f },    // at the threshold, from the knee
        { -18.0f, -18.0f, 4.0f, 0.0f, 0, 0.0f },        // hard knee: nothing up to the threshold
        { -10.0f, -18.0f, 4.0f, 0.0f, 0, -6.0f },
        { -12.0f, -18.0f, 2.0f, 6.0f, 2, 6.0f },        // upward: +6 dB at 6 dB over, ratio 2
        { -24.0f, -18.0f, 2.0f, 6.0f, 2, 0.0f },
        { -200.0f, -18.0f, 4.0f, 6.0f, 0, 0.0f },       // below the follower floor: untouched
    };
    // Levels are listed in dB but the function takes a linear level. The fourth case is 8 dB over
    // with a hard knee: 0.75 * 8 = 6 dB of reduction.
    for (const auto& c : cases)
        EXPECT_NEAR (BuiltinCompressorProcessor::gainComputerDb (std::pow (10.0f, c.levelDb / 20.0f), c.thresholdDb, c.ratio, c.kneeDb, c.mode),
                     c.expectedDb, 1e-3f) << c.levelDb << " " << c.mode;
}

TEST (BuiltinCompressor, ExpandGainIsBounded)
{
    // Unbounded, ratio 20 at a full-scale level 60 dB over the threshold asks for +1140 dB, which
    // overflows single precision.
    const float unbounded = std::pow (10.0f, (20.0f - 1.0f) * (0.0f - -60.0f) / 20.0f);
    // Shows that the bound matters: 19 * 60 = 1140 dB is a factor of 10^57, far past the largest
    // float of about 3.4 * 10^38.
    EXPECT_FALSE (std::isfinite (unbounded));
    EXPECT_FLOAT_EQ (BuiltinCompressorProcessor::gainComputerDb (1.0f, -60.0f, 20.0f, 0.0f, 2), BuiltinCompressorProcessor::maxExpandGainDb);

    auto device = make ("compressor");
    set (*device, "mode", 2);
    set (*device, "ratio", 20);
    set (*device, "threshold", -60);
    auto buffer = sine (2000.0f, 1.0f, 9600);
    run (*device, buffer);
    // The input peaks at 1, so no output sample may exceed the largest gain itself. The factor
    // 1.0001 only leaves room for rounding.
    const float bound = std::pow (10.0f, BuiltinCompressorProcessor::maxExpandGainDb / 20.0f);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            ASSERT_TRUE (std::isfinite (buffer.getSample (ch, i)) && std::abs (buffer.getSample (ch, i)) <= bound * 1.0001f) << i;
}

TEST (BuiltinCompressor, AutoMakeupWorkedNumbers)
{
    // Auto makeup shows as the output gain of a signal far below the threshold.
    struct Case { float threshold, ratio; int mode; float expectedDb; };
    const Case cases[] = { { -18, 4, 0, 4.725f }, { -60, 20, 0, 19.95f }, { -18, 4, 2, 0.0f }, { 0, 4, 0, 0.0f } };
    // The sine sits at -80 dB, under every threshold used, and the hard knee reaches no lower, so
    // makeup is the only gain left. The second case is 0.95 * 60 * 0.35 = 19.95 dB.
    for (const auto& c : cases)
    {
        auto device = make ("compressor");
        set (*device, "threshold", c.threshold);
        set (*device, "ratio", c.ratio);
        set (*device, "mode", (float) c.mode);
        set (*device, "autoMakeup", 1);
        set (*device, "knee", 0);
        auto buffer = sine (1000.0f, 1e-4f, 4800);
        // Measured before the run because the device overwrites the buffer. Both peaks use the
        // second half only, which keeps the start of the signal out of the comparison.
        const float before = peak (buffer, 0, 2400, 4800);
        run (*device, buffer);
        EXPECT_NEAR (20.0f * std::log10 (peak (buffer, 0, 2400, 4800) / before), c.expectedDb, 0.01f) << c.threshold;
    }
}

TEST (BuiltinCompressor, MatchesModelAcrossModes)
{
    struct Case { const char* what; Params changes; bool sidechain; };
    const Case cases[] = {
        { "defaults", {}, false },
        { "rms", { { "mode", 1 }, { "knee", 0 } }, false },
        { "expand", { { "mode", 2 }, { "ratio", 3 }, { "threshold", -30 } }, false },
        { "lookahead 10 ms, half mix", { { "lookahead", 2 }, { "mix", 0.5f } }, false },
        { "auto release and makeup", { { "autoRelease", 1 }, { "autoMakeup", 1 }, { "attack", 0.5f } }, false },
        { "sidechain with eq", { { "sidechainOn", 1 }, { "scEqOn", 1 }, { "scEqGain", 12 }, { "scEqFreq", 900 } }, true },
        { "side listen", { { "sideListen", 1 }, { "scHpf", 2000 } }, false },
        { "sidechain on, bus disabled", { { "sidechainOn", 1 } }, false },
    };
    // Each case lays its changes over a copy of the defaults. The last one switches the sidechain
    // on but passes no side signal, which checks the fallback to the main input.
    for (const auto& c : cases)
    {
        auto p = compressorDefaults();
        for (const auto& [id, value] : c.changes)
            p[id] = value;
        EXPECT_LT (runAndCompare ("compressor", p, true, c.sidechain), 2e-4) << c.what;
    }
}

TEST (BuiltinCompressor, LookaheadDelaysEverythingAndMixZeroIsTheDelayedInput)
{
    auto device = make ("compressor");
    set (*device, "lookahead", 2);
    set (*device, "mix", 0);
    juce::AudioBuffer<float> buffer (2, 1024);
    buffer.clear();
    buffer.setSample (0, 10, 0.5f);
    buffer.setSample (1, 10, -0.25f);
    run (*device, buffer);
    // 10 ms is 480 samples at 48 kHz, so the impulse written at 10 comes out at 490, unscaled
    // because mix 0 leaves only the dry path.
    EXPECT_FLOAT_EQ (buffer.getSample (0, 490), 0.5f);
    EXPECT_FLOAT_EQ (buffer.getSample (1, 490), -0.25f);
    EXPECT_FLOAT_EQ (buffer.getSample (0, 10), 0.0f);

    // Releasing empties the lookahead ring while the setting stays at 10 ms. The next run must
    // then put the impulse out at its own place.
    device->releaseResources();
    buffer.clear();
    buffer.setSample (0, 10, 0.5f);
    run (*device, buffer);
    EXPECT_FLOAT_EQ (buffer.getSample (0, 10), 0.5f) << "an emptied ring delays nothing";
}

TEST (BuiltinGate, MatchesModel)
{
    struct Case { const char* what; Params changes; };
    const Case cases[] = {
        { "defaults", {} },
        { "hold and return", { { "hold", 10 }, { "return", 12 }, { "threshold", -30 } } },
        { "flip", { { "flip", 1 }, { "threshold", -20 } } },
        { "lookahead 1 ms, floor -20", { { "lookahead", 1 }, { "floor", -20 } } },
    };
    // The cases cover hold with a wide return, the flipped test, and a short lookahead with a
    // raised floor. No side signal is passed, as gateModel takes none.
    for (const auto& c : cases)
    {
        auto p = gateDefaults();
        for (const auto& [id, value] : c.changes)
            p[id] = value;
        EXPECT_LT (runAndCompare ("gate", p, false, false), 2e-4) << c.what;
    }
}

TEST (BuiltinGate, ReturnKeepsTheGateOpenJustBelowTheThreshold)
{
    // Level falls from 6 dB above the threshold to 2 dB below (stays open) or 4 dB below (closes).
    struct Case { float belowDb; bool staysOpen; };
    for (const auto& c : { Case { 2.0f, true }, Case { 4.0f, false } })
    {
        auto device = make ("gate");
        set (*device, "threshold", -20);
        // Moves the detector's high-pass far below the 3 kHz tone, so the detected level is close
        // to the level written into the buffer.
        set (*device, "scHpf", 20);
        set (*device, "release", 20);
        // With the return at its default of 3 dB the gate closes at -23 dB. The quiet levels of
        // -22 and -24 dB fall on either side of that.
        const float loud = std::pow (10.0f, -14.0f / 20.0f), quiet = std::pow (10.0f, (-20.0f - c.belowDb) / 20.0f);
        juce::AudioBuffer<float> buffer (2, 48000);
        for (int i = 0; i < 48000; ++i)
            for (int ch = 0; ch < 2; ++ch)
                buffer.setSample (ch, i, (i < 12000 ? loud : quiet) * (float) std::sin (2 * M_PI * 3000.0 * i / 48000.0));
        run (*device, buffer);
        // The window starts 28000 samples after the drop, long enough for the 20 ms release to
        // finish. A 3 kHz sine has 16 samples per cycle and so reaches its exact peak, which makes
        // the ratio the gate's gain.
        const float ratio = peak (buffer, 0, 40000, 48000) / quiet;
        if (c.staysOpen)
            EXPECT_GT (ratio, 0.99f);
        else
            EXPECT_LT (ratio, 0.01f);
    }
}

TEST (BuiltinDynamicsRecovery, OneInfiniteOrNaNSampleNeitherStopsCompressionNorHoldsTheGate)
{
    // Before the detectors recovered, one such sample left the compressor's envelope at infinity
    // (no compression, or silence, for good) and the gate's at NaN (closed for good).
    struct Case { const char* kind; Params p; float bad; };
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        { "compressor", {}, inf }, { "compressor", {}, nan }, { "compressor", { { "mode", 1 } }, inf },
        { "gate", {}, inf }, { "gate", {}, nan }, { "compressor", { { "sideListen", 1 } }, nan },
    };
    for (const auto& c : cases)
    {
        auto device = makeWith (c.kind, c.p);
        // The twin gets the same signal with a zero where the device gets the bad sample. It shows
        // how the device should sound once it has recovered.
        auto twin = makeWith (c.kind, c.p);
        auto hit = sine (1000.0f, 0.5f, 512);
        auto clean = hit;
        hit.setSample (0, 100, c.bad);
        clean.setSample (0, 100, 0.0f);
        run (*device, hit);
        run (*twin, clean);

        auto probe = sine (1000.0f, 0.5f, 9600);
        auto reference = probe;
        // The same two instances run on, so whatever state the bad sample left behind carries into
        // the probe. Only the last 1000 of 9600 samples are compared, which allows time to settle.
        run (*device, probe);
        run (*twin, reference);
        const float got = rms (probe, 0, 8600, 9600), expected = rms (reference, 0, 8600, 9600);
        EXPECT_TRUE (std::isfinite (got)) << c.kind;
        EXPECT_NEAR (got, expected, 1e-3f * expected) << c.kind << " with " << c.bad;
        // Makes sure the reference is audible; two silent outputs would otherwise pass as equal.
        EXPECT_GT (expected, 0.01f) << c.kind;
    }
}
