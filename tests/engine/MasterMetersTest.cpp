#include "engine/MasterMeters.h"
#include "support/PartAccess.h"

#include <cmath>
#include <ebur128.h>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <vector>


namespace
{
double toDb (double linear) { return 20.0 * std::log10 (std::max (linear, 1e-12)); }

// Feeds the same gained blocks to the master meters and to libebur128 and keeps both readings.
struct MeterRun
{
    double rate = 48000.0;
    int block = 512;
    float gain = 1.0f;
    MasterMeters meters;
    TelemetrySink sink;
    ebur128_state* reference = nullptr;

    explicit MeterRun (double r, int b = 512, float g = 1.0f) : rate (r), block (b), gain (g)
    {
        reference = ebur128_init (2, (unsigned long) rate, EBUR128_MODE_S | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_SAMPLE_PEAK);
    }
    ~MeterRun() { ebur128_destroy (&reference); }

    template <typename Source>
    void run (double seconds, Source&& source)
    {
        std::vector<float> l ((size_t) block), r ((size_t) block), interleaved ((size_t) block * 2);
        const long total = (long) (seconds * rate);
        for (long done = 0; done < total; done += block)
        {
            for (int i = 0; i < block; ++i)
                source (done + i, l[(size_t) i], r[(size_t) i]);
            meters.measure (l.data(), r.data(), block, gain, rate, false, sink);
            for (int i = 0; i < block; ++i)
            {
                interleaved[(size_t) (2 * i)] = l[(size_t) i] * gain;
                interleaved[(size_t) (2 * i + 1)] = r[(size_t) i] * gain;
            }
            ebur128_add_frames_float (reference, interleaved.data(), (size_t) block);
        }
    }

    double referenceShortTerm()
    {
        double v = 0.0;
        ebur128_loudness_shortterm (reference, &v);
        return v;
    }
    double referenceTruePeak (unsigned channel)
    {
        double v = 0.0;
        ebur128_prev_true_peak (reference, channel, &v);
        return v;
    }
};

auto sine (double freq, double amplitude, double rate, double phase = 0.0)
{
    return [=] (long n, float& l, float& r) {
        l = r = (float) (amplitude * std::sin (2.0 * M_PI * freq * (double) n / rate + phase));
    };
}
} // namespace

// Short-term loudness agrees with libebur128 (same K-weighting, same 3 s window, ending
// within one block of each other); the true peaks differ only by the two interpolators.
TEST (MasterMeters, AgreesWithLibebur128OnSteadyTones)
{
    struct Case { double rate; double freq; double amplitude; float gain; double lufsTolerance; };
    const Case cases[] {
        { 48000.0, 1000.0, 1.0, 1.0f, 0.05 },
        { 48000.0, 1000.0, 0.5, 0.85f, 0.05 },
        { 48000.0, 440.0, 0.0158, 0.85f, 0.05 },
        { 44100.0, 440.0, 0.25, 1.0f, 0.05 },
        { 48000.0, 100.0, 0.5, 1.0f, 0.05 },
        { 48000.0, 9000.0, 0.3, 1.0f, 0.05 },
    };
    for (const auto& c : cases)
    {
        MeterRun run (c.rate, 512, c.gain);
        run.run (3.5, sine (c.freq, c.amplitude, c.rate));

        const double lufs = run.sink.masterLevels().lufsS;
        EXPECT_NEAR (lufs, run.referenceShortTerm(), c.lufsTolerance) << c.freq << " Hz at " << c.rate;
        EXPECT_NEAR (toDb (run.sink.masterLevels().truePeakL), toDb (run.referenceTruePeak (0)), 0.1) << c.freq;
        EXPECT_NEAR (toDb (run.sink.masterLevels().truePeakR), toDb (run.referenceTruePeak (1)), 0.1) << c.freq;

        const double expectedPeak = c.amplitude * c.gain;
        EXPECT_NEAR (run.sink.masterLevels().peakL, expectedPeak, expectedPeak * 0.01);
        EXPECT_NEAR (run.sink.masterLevels().rmsL, expectedPeak / std::sqrt (2.0), expectedPeak * 0.01);
        EXPECT_NEAR (run.sink.masterLevels().rmsR, expectedPeak / std::sqrt (2.0), expectedPeak * 0.01);
    }
}

// A sine at a quarter of the rate sampled at 45 degrees never shows its crest in the samples:
// the true peak must find the 3 dB that the sample peak misses.
TEST (MasterMeters, TruePeakFindsInterSamplePeaks)
{
    MeterRun run (48000.0);
    run.run (0.5, sine (12000.0, 0.9, 48000.0, M_PI / 4));
    EXPECT_NEAR (run.sink.masterLevels().peakL, 0.9 * std::sqrt (0.5), 1e-3);
    EXPECT_NEAR (toDb (run.sink.masterLevels().truePeakL), toDb (0.9), 0.2);
    EXPECT_NEAR (toDb (run.sink.masterLevels().truePeakL), toDb (run.referenceTruePeak (0)), 0.2);
}

// A run of samples at a time gives what the samples one by one give, whatever the lengths of the runs (shorter and
// longer than the filter, across the stretches the run works in) and with values that are not finite among them.
TEST (MasterMeters, TruePeakRunsMatchSampleBySample)
{
    TruePeakEstimator byRun, bySample;
    std::mt19937 rng (11);
    std::uniform_real_distribution<float> value (-1.0f, 1.0f);
    int sample = 0;
    for (const int length : { 1, 3, 15, 16, 64, 65, 7, 200, 1, 129 })
    {
        std::vector<float> samples ((size_t) length);
        for (auto& x : samples)
        {
            x = value (rng);
            if (sample == 300)
                x = std::numeric_limits<float>::quiet_NaN();
            if (sample == 420)
                x = -std::numeric_limits<float>::infinity();
            ++sample;
        }
        float expected = 0.0f;
        for (const float x : samples)
            expected = std::max (expected, bySample.step (x));
        EXPECT_EQ (byRun.run (samples.data(), length), expected) << "run of " << length << " ending at " << sample;
    }
}

TEST (MasterMeters, NoiseLoudnessStaysCloseToTheReference)
{
    std::mt19937 rng (7);
    std::normal_distribution<float> noise (0.0f, 0.1f);
    MeterRun run (48000.0);
    run.run (3.5, [&] (long, float& l, float& r) { l = noise (rng); r = noise (rng); });
    EXPECT_NEAR (run.sink.masterLevels().lufsS, run.referenceShortTerm(), 0.05);
}

TEST (MasterMeters, SilenceIdleAndHopLengths)
{
    MeterRun run (48000.0);
    run.run (0.5, [] (long, float& l, float& r) { l = r = 0.0f; });
    EXPECT_EQ (run.sink.masterLevels().lufsS, -70.0f);
    EXPECT_EQ (run.sink.masterLevels().peakL, 0.0f);
    EXPECT_EQ (run.sink.masterLevels().truePeakR, 0.0f);

    MasterMeters meters;
    TelemetrySink sink;
    std::vector<float> tone (4410);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = std::sin (2.0f * (float) M_PI * 1000.0f * (float) i / 44100.0f);
    meters.measure (tone.data(), tone.data(), (int) tone.size(), 1.0f, 44100.0, true, sink);
    EXPECT_EQ (meters.hopSamples(), 1411);
    EXPECT_GT (sink.masterLevels().lufsS, -10.0f);
    EXPECT_TRUE (sink.masterLevels().clipped);

    // An idle block returns to silence; the clip indicator and the prepared rate stay.
    meters.resetToSilence (sink);
    EXPECT_EQ (sink.masterLevels().lufsS, -70.0f);
    EXPECT_EQ (sink.masterLevels().peakL, 0.0f);
    EXPECT_TRUE (sink.masterLevels().clipped);
    EXPECT_EQ (meters.hopSamples(), 1411);

    meters.measure (tone.data(), nullptr, 16, 1.0f, 8000.0, false, sink);
    EXPECT_EQ (meters.hopSamples(), 256);
}

TEST (MasterMeters, ScopeTakesEightPointsPerBlock)
{
    struct Case { int numSamples; std::vector<int> indexes; };
    const Case cases[] { { 4, { 0, 1, 2, 3 } }, { 512, { 0, 64, 128, 192, 256, 320, 384, 448 } }, { 10, { 0, 1, 2, 3, 5, 6, 7, 8 } } };
    for (const auto& c : cases)
    {
        TelemetrySink sink;
        std::vector<float> l ((size_t) c.numSamples), r ((size_t) c.numSamples);
        for (int i = 0; i < c.numSamples; ++i)
        {
            l[(size_t) i] = (float) i;
            r[(size_t) i] = (float) i + 2.0f;
        }
        MasterMeters::pushScope (l.data(), r.data(), c.numSamples, 0.5f, sink);
        EXPECT_EQ (TelemetrySinkTestAccess::scopeHead (sink), (int) c.indexes.size());
        for (size_t k = 0; k < c.indexes.size(); ++k)
            EXPECT_FLOAT_EQ (TelemetrySinkTestAccess::scopeSlot (sink, k), 0.5f * ((float) c.indexes[k] + 1.0f)) << c.numSamples;
    }
}

// The RMS meters follow each block's RMS with rms = 0.82 x rms + 0.18 x block RMS: from silence, a steady level r
// reads r (1 - 0.82^k) after k blocks, and silence then takes 0.82 of the reading per block.
TEST (MasterMeters, RmsFollowsEachBlockWithItsSmoothing)
{
    MasterMeters meters;
    TelemetrySink sink;
    constexpr int block = 512;
    constexpr float level = 0.5f, gain = 0.8f;
    // Alternating +level and -level on the left: its RMS is exactly the level; the right side is half of it.
    std::vector<float> l (block), r (block), silence (block, 0.0f);
    for (int i = 0; i < block; ++i)
    {
        l[(size_t) i] = (i % 2 == 0 ? level : -level);
        r[(size_t) i] = 0.5f * l[(size_t) i];
    }

    const double left = level * gain, right = 0.5 * level * gain;
    for (int k = 1; k <= 6; ++k)
    {
        meters.measure (l.data(), r.data(), block, gain, 48000.0, false, sink);
        EXPECT_NEAR (sink.masterLevels().rmsL, left * (1.0 - std::pow (0.82, k)), 1e-6) << k;
        EXPECT_NEAR (sink.masterLevels().rmsR, right * (1.0 - std::pow (0.82, k)), 1e-6) << k;
    }
    const double reached = sink.masterLevels().rmsL;
    for (int k = 1; k <= 3; ++k)
    {
        meters.measure (silence.data(), silence.data(), block, gain, 48000.0, false, sink);
        EXPECT_NEAR (sink.masterLevels().rmsL, reached * std::pow (0.82, k), 1e-6) << k;
    }
}
