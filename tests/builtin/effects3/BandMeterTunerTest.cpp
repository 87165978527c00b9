// Spectrum and Tuner: the measurements they publish, the audio they pass, and the detection of
// note and octave across the tuner's range. Expected values come from closed forms here.

#include "builtin/effects3/BuiltinBandMeterProcessor.h"
#include "builtin/effects3/BuiltinTunerProcessor.h"
#include "support/BuiltinTestSupport.h"

#include <complex>

using namespace builtintest;

namespace
{
constexpr double sr = 48000.0;

float plain (juce::AudioProcessor& device, const char* id)
{
    auto* p = param (device, id);
    return p->convertFrom0to1 (p->getValue());
}

/** A sine of `frames` frames starting at phase index `offset` (so consecutive calls join). */
juce::AudioBuffer<float> sineAt (double f, float amplitude, int frames, int offset)
{
    juce::AudioBuffer<float> b (2, frames);
    for (int i = 0; i < frames; ++i)
    {
        const float x = amplitude * (float) std::sin (2.0 * M_PI * f * (offset + i) / sr);
        b.setSample (0, i, x);
        b.setSample (1, i, x);
    }
    return b;
}

double hzOfMidi (int midi) { return 440.0 * std::pow (2.0, (midi - 69) / 12.0); }

/** The RBJ low- or high-pass at f0 with Q 0.7071, evaluated at f, from the cookbook's formulas. */
double rbjMagnitude (bool lowPass, double f0, double f)
{
    const double w0 = 2.0 * M_PI * f0 / sr, alpha = std::sin (w0) / (2.0 * 0.7071), c = std::cos (w0);
    const double b0 = lowPass ? (1 - c) / 2 : (1 + c) / 2, b1 = lowPass ? 1 - c : -(1 + c), b2 = b0;
    const double a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
    const std::complex<double> z = std::polar (1.0, -2.0 * M_PI * f / sr);
    return std::abs ((b0 + b1 * z + b2 * z * z) / (a0 + a1 * z + a2 * z * z));
}
} // namespace

// ---- Tuner ----

TEST (Tuner, ReportsTheNoteAndOctaveOfSinesAcrossItsRange)
{
    // Pure sines from E2 to B5, among them the pitches whose best whole lag is a multiple of the
    // period (C4, E4, G4, A5 came out an octave or more low, E4 even as A).
    for (int midi : { 40, 45, 48, 52, 57, 60, 61, 64, 67, 69, 70, 72, 76, 79, 81, 83 })
    {
        auto device = make ("tuner");
        auto* tuner = dynamic_cast<BuiltinTunerProcessor*> (device.get());
        ASSERT_NE (tuner, nullptr);
        const double f = hzOfMidi (midi);
        for (int b = 0; b < 60; ++b)
        {
            auto block = sineAt (f, 0.5f, 512, b * 512);
            run (*device, block);
        }
        tuner->deliverMeasurements();
        const double measured = plain (*device, "frequency");
        EXPECT_NEAR (measured / f, 1.0, 0.002) << "midi " << midi << " at " << f << " Hz read " << measured;
        EXPECT_EQ ((int) plain (*device, "note"), midi % 12) << "midi " << midi;
        EXPECT_NEAR (plain (*device, "cents"), 0.0, 3.0) << "midi " << midi;
    }
}

TEST (Tuner, A440ReadsInTuneFromTheFirstDetectionWhereTheWholeLagRead440Point37)
{
    // The whole-lag reading: the lag with the largest correlation of a 25 ms window of 440 Hz is
    // 109, i.e. 48000 / 109 = 440.37 Hz and +1.44 cents.
    const int n = 1200;
    std::vector<double> ring (n);
    for (int i = 0; i < n; ++i)
        ring[(size_t) i] = std::sin (2.0 * M_PI * 440.0 * i / sr);
    int bestLag = 0;
    double bestC = 0.0;
    for (int tau = 48; tau < 600; ++tau)
    {
        double ab = 0, aa = 0, bb = 0;
        for (int k = 0; k < n - tau; k += 2)
        {
            ab += ring[(size_t) k] * ring[(size_t) (k + tau)];
            aa += ring[(size_t) k] * ring[(size_t) k];
            bb += ring[(size_t) (k + tau)] * ring[(size_t) (k + tau)];
        }
        const double c = ab / (std::sqrt (aa * bb) + 1e-9);
        if (c > bestC)
            bestC = c, bestLag = tau;
    }
    ASSERT_EQ (bestLag, 109);
    EXPECT_NEAR (sr / bestLag, 440.37, 0.005);
    EXPECT_NEAR (1200.0 * std::log2 (sr / bestLag / 440.0), 1.44, 0.01);

    // The device interpolates between lags and starts its smoothing at the first detection, so
    // its very first reading is already 440 Hz (smoothing from 0 Hz published 44 Hz first).
    auto device = make ("tuner");
    auto* tuner = dynamic_cast<BuiltinTunerProcessor*> (device.get());
    auto first = sineAt (440.0, 0.5f, 1200, 0);
    run (*device, first, 1200);
    tuner->deliverMeasurements();
    EXPECT_NEAR (plain (*device, "frequency"), 440.0, 0.1);
    EXPECT_EQ ((int) plain (*device, "note"), 9);
    EXPECT_NEAR (plain (*device, "cents"), 0.0, 0.3);

    for (int b = 1; b < 40; ++b)
    {
        auto block = sineAt (440.0, 0.5f, 1200, b * 1200);
        run (*device, block, 1200);
    }
    tuner->deliverMeasurements();
    EXPECT_NEAR (plain (*device, "frequency"), 440.0, 0.1);
    EXPECT_NEAR (plain (*device, "cents"), 0.0, 0.3);

    // A reference of 445 Hz makes the same tone flat: 1200·log2(440/445) = -19.6 cents.
    set (*device, "reference", 445.0f);
    auto more = sineAt (440.0, 0.5f, 1200, 40 * 1200);
    run (*device, more, 1200);
    tuner->deliverMeasurements();
    EXPECT_NEAR (plain (*device, "cents"), 1200.0 * std::log2 (440.0 / 445.0), 0.4);
    EXPECT_EQ ((int) plain (*device, "note"), 9);
}

TEST (Tuner, SilencePublishesNothingAndTheLastReadingHoldsWhileAudioPassesUnchanged)
{
    auto device = make ("tuner");
    auto* tuner = dynamic_cast<BuiltinTunerProcessor*> (device.get());
    juce::AudioBuffer<float> silence (2, 48000);
    silence.clear();
    run (*device, silence);
    tuner->deliverMeasurements();
    EXPECT_EQ (plain (*device, "frequency"), 0.0f);

    auto tone = sineAt (hzOfMidi (64), 0.5f, 24000, 0);
    const juce::AudioBuffer<float> original (tone);
    run (*device, tone);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < tone.getNumSamples(); ++i)
            ASSERT_EQ (tone.getSample (ch, i), original.getSample (ch, i));
    tuner->deliverMeasurements();
    const float held = plain (*device, "frequency");
    EXPECT_NEAR (held, hzOfMidi (64), 0.5);

    // The first silent blocks still hold some of the tone; once the ring is silent nothing moves.
    run (*device, silence);
    tuner->deliverMeasurements();
    const float afterTone = plain (*device, "frequency");
    EXPECT_NEAR (afterTone, held, 0.5f);
    run (*device, silence);
    tuner->deliverMeasurements();
    EXPECT_EQ (plain (*device, "frequency"), afterTone);
    EXPECT_EQ ((int) plain (*device, "note"), 4);
}

TEST (Tuner, BlocksSmallerThanAQuarterWindowReadTheSameWindowsAtTheSameRateOneQuarterLater)
{
    // A window of 1200 frames is searched every 300 frames. Blocks of 300 search each window in
    // the block that completes it; smaller blocks share that search out among the blocks up to the
    // next window, so each reading is the same to the bit and comes one quarter window later.
    constexpr int quarter = 300, quarters = 40;
    juce::AudioBuffer<float> sweep (2, quarter * (quarters + 1));
    double phase = 0.0;
    for (int i = 0; i < sweep.getNumSamples(); ++i)
    {
        const double f = 110.0 * std::pow (2.0, 3.0 * i / (double) sweep.getNumSamples());
        phase += 2.0 * M_PI * f / sr;
        sweep.setSample (0, i, 0.5f * (float) std::sin (phase));
        sweep.setSample (1, i, sweep.getSample (0, i));
    }
    auto readings = [&] (int blockSize)
    {
        auto device = make ("tuner");
        auto* tuner = dynamic_cast<BuiltinTunerProcessor*> (device.get());
        std::vector<float> read;
        for (int start = 0; start < sweep.getNumSamples(); start += blockSize)
        {
            juce::AudioBuffer<float> block (2, blockSize);
            for (int ch = 0; ch < 2; ++ch)
                block.copyFrom (ch, 0, sweep, ch, start, blockSize);
            run (*device, block, blockSize);
            if ((start + blockSize) % quarter == 0)
            {
                tuner->deliverMeasurements();
                read.push_back (plain (*device, "frequency"));
            }
        }
        return read;
    };
    const auto whole = readings (quarter);
    ASSERT_EQ (whole.size(), (size_t) quarters + 1);
    EXPECT_GT (whole.back(), 500.0f);
    for (const int blockSize : { 1, 20, 60, 150 })
    {
        const auto shared = readings (blockSize);
        ASSERT_EQ (shared.size(), whole.size());
        for (size_t k = 0; k + 1 < whole.size(); ++k)
            EXPECT_EQ (shared[k + 1], whole[k]) << "blocks of " << blockSize << ", reading " << k;
    }
}

TEST (Tuner, ProcessingPublishesNothingUntilTheMessageThreadDelivers)
{
    auto device = make ("tuner");
    auto* tuner = dynamic_cast<BuiltinTunerProcessor*> (device.get());
    auto tone = sineAt (440.0, 0.5f, 4800, 0);
    run (*device, tone);
    EXPECT_EQ (plain (*device, "frequency"), 0.0f);
    tuner->deliverMeasurements();
    EXPECT_NEAR (plain (*device, "frequency"), 440.0, 0.2);
}

// ---- Spectrum ----

TEST (Spectrum, FullScale100HzSineFillsTheLowBandOnly)
{
    auto device = makeWith ("spectrum", { { "range", 0.5f } });
    auto* spectrum = dynamic_cast<BuiltinBandMeterProcessor*> (device.get());
    ASSERT_NE (spectrum, nullptr);
    for (int b = 0; b < 100; ++b)
    {
        auto block = sineAt (100.0, 1.0f, 512, b * 512);
        run (*device, block);
    }
    spectrum->deliverMeasurements();
    // Two low-pass sections at 200 Hz: (20·log10 |H|² + 48) / 48.
    const double h = rbjMagnitude (true, 200.0, 100.0);
    const double expected = (40.0 * std::log10 (h) + 48.0) / 48.0;
    EXPECT_NEAR (expected, 0.989, 0.001);
    EXPECT_NEAR (plain (*device, "peakLo"), expected, 0.003);
    EXPECT_LT (plain (*device, "peakHi"), 0.01);
    // The mid band's high-passes at 200 Hz: two sections at 100 Hz.
    const double hm = rbjMagnitude (false, 200.0, 100.0) * rbjMagnitude (true, 2500.0, 100.0);
    const double hmid = hm * hm;
    EXPECT_NEAR (plain (*device, "peakMid"), std::clamp ((20.0 * std::log10 (hmid) + 48.0) / 48.0, 0.0, 1.0), 0.01);
}

TEST (Spectrum, SilenceDecaysTheDisplaysByPoint85PerBlockAndFreezeHoldsThem)
{
    auto device = makeWith ("spectrum", { { "range", 0.0f } });
    auto* spectrum = dynamic_cast<BuiltinBandMeterProcessor*> (device.get());
    for (int b = 0; b < 60; ++b)
    {
        auto block = sineAt (1000.0, 1.0f, 512, b * 512);
        run (*device, block);
    }
    juce::AudioBuffer<float> silence (2, 512);
    // A few blocks for the filters' tails to fall below the 24 dB span, then pure decay.
    for (int b = 0; b < 3; ++b)
    {
        silence.clear();
        run (*device, silence);
    }
    spectrum->deliverMeasurements();
    float previous = plain (*device, "peakMid");
    ASSERT_GT (previous, 0.5f);
    for (int b = 0; b < 6; ++b)
    {
        silence.clear();
        run (*device, silence);
        spectrum->deliverMeasurements();
        const float now = plain (*device, "peakMid");
        EXPECT_NEAR (now, 0.85f * previous, 0.0015f) << b;
        previous = now;
    }

    set (*device, "freeze", 1.0f);
    for (int b = 0; b < 10; ++b)
    {
        auto block = sineAt (1000.0, 1.0f, 512, b * 512);
        run (*device, block);
    }
    spectrum->deliverMeasurements();
    EXPECT_EQ (plain (*device, "peakMid"), previous);
}

TEST (Spectrum, TiltShelvesTheMonoSumAndLeavesOppositeChannelsAlone)
{
    // The tilt's response in closed form: 1 + (gL - 1)·Lp200 + (gH - 1)·(1 - Lp2500), each Lp the
    // one-pole (1 - c) / (1 - c·z^-1) with c = exp(-2π·f/sr). At tilt 1 lows drop and highs rise
    // by about 6 dB.
    auto tiltDb = [] (double tilt, double f) {
        const std::complex<double> z1 = std::polar (1.0, -2.0 * M_PI * f / sr);
        auto lp = [&] (double fc) { const double c = std::exp (-2.0 * M_PI * fc / sr); return (1.0 - c) / (1.0 - c * z1); };
        const double gL = std::pow (10.0, -6.0 * tilt / 20.0), gH = std::pow (10.0, 6.0 * tilt / 20.0);
        return 20.0 * std::log10 (std::abs (1.0 + (gL - 1.0) * lp (200.0) + (gH - 1.0) * (1.0 - lp (2500.0))));
    };
    EXPECT_NEAR (tiltDb (1.0, 30.0), -6.0, 0.3);
    EXPECT_NEAR (tiltDb (1.0, 15000.0), 6.0, 1.0);
    for (float tilt : { 0.0f, 1.0f, -1.0f, 0.5f })
        for (double f : { 30.0, 1000.0, 15000.0 })
        {
            auto device = makeWith ("spectrum", { { "tilt", tilt } });
            auto in = sineAt (f, 0.25f, 96000, 0);
            auto out = in;
            run (*device, out);
            const double gain = out.getRMSLevel (0, 48000, 48000) / in.getRMSLevel (0, 48000, 48000);
            EXPECT_NEAR (20.0 * std::log10 (gain), tiltDb (tilt, f), 0.05) << tilt << " at " << f;
        }

    auto device = makeWith ("spectrum", { { "tilt", 1.0f } });
    auto opposite = sineAt (100.0, 0.5f, 4800, 0);
    for (int i = 0; i < 4800; ++i)
        opposite.setSample (1, i, -opposite.getSample (0, i));
    const juce::AudioBuffer<float> original (opposite);
    run (*device, opposite);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 4800; ++i)
            ASSERT_EQ (opposite.getSample (ch, i), original.getSample (ch, i));
}
