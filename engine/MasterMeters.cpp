// Audio thread: everything here runs inside the audio callback and neither locks nor allocates.

#include "engine/MasterMeters.h"

#include <algorithm>
#include <cmath>


// Measures the master output after gain and hands the results to a telemetry sink: sample peak,
// true peak, RMS, short-term loudness and a thinned scope trace. Peaks and RMS start afresh with
// each call, while filter states and the loudness hops carry over, so loudness does not depend on
// block size. Measuring prepares the filters itself on first use and when the sample rate changes,
// which also clears that history.
MasterMeters::MasterMeters() = default;

void MasterMeters::prepare (double sampleRate) noexcept
{
    const double rate = sampleRate > 1.0 ? sampleRate : 48000.0;
    const double pi = juce::MathConstants<double>::pi;
    {
        // +4 dB high shelf around 1682 Hz.
        const double f0 = 1681.974450955533, gainDb = 3.999843853973347, q = 0.7071752369554196;
        const double k = std::tan (pi * f0 / rate);
        const double vh = std::pow (10.0, gainDb / 20.0);
        const double vb = std::pow (vh, 0.4996667741545416);
        const double a0 = 1.0 + k / q + k * k;
        // The shelf passes low frequencies at gain 1 and lifts the top by vh, about 1.585.
        shelf.b0 = (vh + vb * k / q + k * k) / a0;
        shelf.b1 = 2.0 * (k * k - vh) / a0;
        shelf.b2 = (vh - vb * k / q + k * k) / a0;
        shelf.a1 = 2.0 * (k * k - 1.0) / a0;
        shelf.a2 = (1.0 - k / q + k * k) / a0;
    }
    {
        // Second-order low cut at 38 Hz.
        const double f0 = 38.13547087602444, q = 0.5003270373238773;
        const double k = std::tan (pi * f0 / rate);
        const double a0 = 1.0 + k / q + k * k;
        // These sum to zero, so a constant offset adds no loudness. They are not divided by a0,
        // which leaves a gain of a0 at the top, about 1.005 at 48 kHz.
        lowCut.b0 = 1.0;
        lowCut.b1 = -2.0;
        lowCut.b2 = 1.0;
        lowCut.a1 = 2.0 * (k * k - 1.0) / a0;
        lowCut.a2 = (1.0 - k / q + k * k) / a0;
    }
    // A hop is 32 ms, 1536 samples at 48 kHz; the minimum of 256 applies below 8 kHz.
    hopLength = std::max ((int) std::lround (rate * 0.032), 256);
    clearHistory();
    // Keeps the rate as passed, not the fallback. With a rate of 0, storing 48000 would make
    // measure prepare again and wipe the history on every block.
    preparedRate = sampleRate;
    prepared = true;
}

void MasterMeters::clearHistory() noexcept
{
    hopIndex = hopsFilled = hopCount = 0;
    hopSum = 0.0;
    for (int s = 0; s < 2; ++s)
    {
        shelfState[s][0] = shelfState[s][1] = lowCutState[s][0] = lowCutState[s][1] = 0.0;
        truePeakEstimators[s].reset();
    }
    hopPowers.fill (0.0f);
    shortTerm = -70.0f;
}

void MasterMeters::resetToSilence (TelemetrySink& sink) noexcept
{
    clearHistory();
    sink.resetOutputMeters();
}

void MasterMeters::measure (const float* left, const float* right, int numSamples, float gain, double sampleRate,
                            bool clippedThisBlock, TelemetrySink& sink) noexcept
{
    if (! prepared || std::abs (sampleRate - preparedRate) > 1.0)
        prepare (sampleRate);

    // A mono signal counts as two equal sides, so its loudness reads about 3 dB above that of one
    // side alone.
    if (right == nullptr)
        right = left;

    float peak[2] {}, truePeak[2] {};
    double sumSquares[2] {};
    // Transposed direct form II.
    auto run = [] (const Biquad& f, double (&z)[2], double x) noexcept {
        const double y = f.b0 * x + z[0];
        z[0] = f.b1 * x - f.a1 * y + z[1];
        z[1] = f.b2 * x - f.a2 * y;
        return y;
    };

    // A stretch of the block at a time: the gained sides, their true peaks over the whole stretch, then sample by
    // sample the peaks, the mean squares and the loudness.
    constexpr int stretch = 64;
    // Stretches keep the gained copy in a small stack array: 150 samples run as 64, 64 and 22.
    for (int from = 0; from < numSamples; from += stretch)
    {
        const int count = std::min (stretch, numSamples - from);
        float gained[2][stretch];
        const float* sides[2] = { left, right };
        for (int s = 0; s < 2; ++s)
            for (int i = 0; i < count; ++i)
                gained[s][i] = sides[s] != nullptr ? sides[s][from + i] * gain : 0.0f;

        for (int s = 0; s < 2; ++s)
            truePeak[s] = std::max (truePeak[s], truePeakEstimators[s].run (gained[s], count));

        for (int i = 0; i < count; ++i)
        {
            const float x[2] = { gained[0][i], gained[1][i] };

            for (int s = 0; s < 2; ++s)
            {
                const float v = x[s];
                peak[s] = std::max (peak[s], std::abs (v));
                sumSquares[s] += (double) v * v;
            }

            double k2 = 0.0;
            for (int s = 0; s < 2; ++s)
            {
                // Shelf first, then low cut, each with its own state per side; the states must see
                // every sample in order. Peaks and RMS above use the unfiltered signal.
                const double k = run (lowCut, lowCutState[s], run (shelf, shelfState[s], (double) x[s]));
                k2 += k * k;
            }
            hopSum += k2;

            // The count survives between calls, so hops span blocks: with blocks of 512 samples, a
            // hop of 1536 closes on every third one.
            if (++hopCount >= hopLength)
            {
                // Loudness sums the channels' mean squares (both front channels weigh 1.0).
                hopPowers[(std::size_t) hopIndex] = (float) (hopSum / hopCount);
                hopIndex = (hopIndex + 1) % hopRingSize;
                hopsFilled = std::min (hopsFilled + 1, hopRingSize);

                // Until enough hops exist the mean covers those present, at least the one just
                // stored.
                const int n = std::min (shortTermHops, hopsFilled);
                double mean = 0.0;
                for (int j = 1; j <= n; ++j)
                    mean += hopPowers[(std::size_t) ((hopIndex - j + hopRingSize) % hopRingSize)];
                mean /= n;
                // A mean of 0.01 gives -20.691; the threshold keeps digital silence away from the
                // logarithm of zero.
                shortTerm = mean > 1e-12 ? (float) (-0.691 + 10.0 * std::log10 (mean)) : -70.0f;

                hopSum = 0.0;
                hopCount = 0;
            }
        }
    }

    sink.setMasterPeaks (peak[0], peak[1], truePeak[0], truePeak[1]);

    // An empty block would divide by zero, so the sink's RMS is left untouched.
    if (numSamples > 0)
    {
        const float blockRmsL = (float) std::sqrt (sumSquares[0] / numSamples);
        const float blockRmsR = (float) std::sqrt (sumSquares[1] / numSamples);
        sink.followRms (blockRmsL, blockRmsR);
    }

    // Between hops this repeats the last computed value.
    sink.setShortTermLoudness (shortTerm);
    if (clippedThisBlock)
        sink.markClipped();
}

void MasterMeters::pushScope (const float* left, const float* right, int numSamples, float gain, TelemetrySink& sink) noexcept
{
    if (right == nullptr)
        right = left;
    const int points = std::min (numSamples, 8);
    for (int k = 0; k < points; ++k)
    {
        // Spreads up to eight points evenly from the block's first sample: 512 samples give 0, 64
        // and so on to 448, and five samples give each one once. An empty block never reaches the
        // division.
        const int i = k * numSamples / points;
        const float l = left != nullptr ? left[i] * gain : 0.0f;
        const float r = right != nullptr ? right[i] * gain : 0.0f;
        sink.pushScope (0.5f * (l + r));
    }
}

