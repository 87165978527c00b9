// Audio thread: processBlock and detect; message thread: construction, prepare, delivery.
#include "builtin/effects3/BuiltinTunerProcessor.h"
#include "builtin/common/BuiltinFxMath.h"
#include "builtin/common/BuiltinParams.h"
#include "platform/FlushToZero.h"

#include <cmath>

using namespace BuiltinParams;

namespace
{
// A lag whose correlation is within this fraction of the best one counts as the period, so the
// shortest such lag wins over its multiples (which correlate about as well on a periodic input).
constexpr double nearBest = 0.97;
constexpr double detectionThreshold = 0.6;
} // namespace

BuiltinTunerProcessor::BuiltinTunerProcessor()
    : BuiltinFxBase ("Tuner"),
      reference (addFloat (*this, "reference", "Reference", 410.0f, 480.0f, 0.1f, 1.0f, 440.0f)),
      frequency (addFloat (*this, "frequency", "Frequency", 0.0f, 2000.0f, 0.01f, 1.0f, 0.0f)),
      cents (addFloat (*this, "cents", "Cents", -50.0f, 50.0f, 0.1f, 1.0f, 0.0f)),
      note (addFloat (*this, "note", "Note", 0.0f, 11.0f, 1.0f, 1.0f, 0.0f)),
      spelling (addChoice (*this, "spelling", "Spelling", { "Sharps", "Flats", "Both" }, 0)),
      frequencyOut (publisher.add (*frequency)),
      centsOut (publisher.add (*cents)),
      noteOut (publisher.add (*note))
{
}

void BuiltinTunerProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    const int size = newSampleRate >= 1.0 ? (int) std::trunc (newSampleRate) / 40 : 0;
    ring.assign ((size_t) juce::jmax (0, size), 0.0f);
    window.assign (ring.size(), 0.0f);
    const int lags = newSampleRate >= 1.0 ? juce::jmin ((int) std::trunc (newSampleRate / 60.0), size / 2) : 0;
    correlations.assign ((size_t) juce::jmax (0, lags + 2), 0.0);
    reset();
}

void BuiltinTunerProcessor::reset()
{
    std::fill (ring.begin(), ring.end(), 0.0f);
    writeIndex = 0;
    sinceSearch = 0;
    nextLag = 0;
    searching = false;
    filled = 0;
    smoothed = 0.0f;
    detected = false;
}

void BuiltinTunerProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    const int n = (int) ring.size();
    if (buffer.getNumChannels() < 1 || numSamples < 1 || n < 1)
        return;
    orvantix::platform::ScopedFlushToZero flushToZero;

    const float* left = buffer.getReadPointer (0);
    const float* right = buffer.getNumChannels() > 1 ? buffer.getReadPointer (1) : left;
    for (int i = 0; i < numSamples; ++i)
    {
        ring[(size_t) writeIndex] = BuiltinFxMath::finiteOr0 (0.5f * (left[i] + right[i]));
        writeIndex = (writeIndex + 1) % n;
    }

    // A window is searched once a quarter of the ring is new. The search costs about a quarter
    // of a million steps at 48 kHz: a block of a quarter or more runs it whole, once per block;
    // smaller blocks share it out, each taking its part of the lags left in proportion to the
    // frames it brings towards the next window, so that the search ends in the block that
    // completes the next window and its reading comes a quarter window later, at the same rate.
    // Nothing is searched before the ring holds a whole window of input: a partly filled ring
    // correlates its zeros and would seed the smoothing with a wrong pitch.
    const int quarter = juce::jmax (1, n / 4);
    filled = juce::jmin (n, filled + numSamples);
    sinceSearch += numSamples;
    const bool windowDue = filled >= n && sinceSearch >= quarter;
    if (searching)
    {
        const int lagsLeft = lagCount() - nextLag;
        const int framesLeft = quarter - (sinceSearch - numSamples);
        const int share = windowDue || numSamples >= framesLeft
                              ? lagsLeft
                              : (int) (((int64_t) lagsLeft * numSamples + framesLeft - 1) / framesLeft);
        if (correlate (share))
            conclude();
    }
    if (! windowDue)
        return;
    sinceSearch = 0;
    takeWindow();
    if (numSamples >= quarter)
    {
        correlate (lagCount());
        conclude();
    }
    else
    {
        correlate ((int) (((int64_t) lagCount() * numSamples + quarter - 1) / quarter));
    }
}

int BuiltinTunerProcessor::lagCount() const noexcept
{
    const int tauMin = (int) std::trunc (sampleRate / 1000.0);
    const int tauMax = juce::jmin ((int) std::trunc (sampleRate / 60.0), (int) ring.size() / 2);
    if (tauMax <= tauMin || tauMin < 1)
        return 0;
    return juce::jmin (tauMax - tauMin + 2, (int) correlations.size());
}

void BuiltinTunerProcessor::takeWindow() noexcept
{
    const int n = (int) ring.size();
    std::copy (ring.begin() + writeIndex, ring.end(), window.begin());
    std::copy (ring.begin(), ring.begin() + writeIndex, window.begin() + (n - writeIndex));
    nextLag = 0;
    searching = true;
}

bool BuiltinTunerProcessor::correlate (int count) noexcept
{
    // Correlations of every lag from one below the shortest period to one above the longest, for
    // the interpolation (sized at prepare); entry e is lag first + e.
    const int n = (int) window.size();
    const int first = (int) std::trunc (sampleRate / 1000.0) - 1;
    const int end = juce::jmin (lagCount(), nextLag + count);
    const float* x = window.data();
    for (int e = nextLag; e < end; ++e)
    {
        const int tau = first + e;
        double ab = 0.0, aa = 0.0, bb = 0.0;
        for (int k = 0; k < n - tau; k += 2)
        {
            const double a = x[k];
            const double b = x[k + tau];
            ab += a * b;
            aa += a * a;
            bb += b * b;
        }
        correlations[(size_t) e] = ab / (std::sqrt (aa * bb) + 0.000000001);
    }
    nextLag = end;
    return nextLag >= lagCount();
}

void BuiltinTunerProcessor::conclude() noexcept
{
    searching = false;
    const int n = (int) ring.size();
    const int tauMin = (int) std::trunc (sampleRate / 1000.0);
    const int tauMax = juce::jmin ((int) std::trunc (sampleRate / 60.0), n / 2);
    if (tauMax <= tauMin || tauMin < 1)
        return;
    const double* c = correlations.data();
    const int first = tauMin - 1, last = juce::jmin (tauMax, first + (int) correlations.size() - 1);
    auto at = [&] (int tau) { return c[tau - first]; };

    const int end = juce::jmin (tauMax, last);
    int best = 0;
    double bestC = 0.0;
    for (int tau = tauMin; tau < end; ++tau)
        if (at (tau) > bestC)
        {
            bestC = at (tau);
            best = tau;
        }
    if (best <= 0 || bestC <= detectionThreshold)
        return;

    // The period is the first peak that comes close to the best correlation: a multiple of the
    // period correlates almost as well and, where it lies nearer a whole lag, even better.
    // The period's lobe is the first run of lags above the bar; its highest lag is the peak (the
    // every-second-sample sums ripple from lag to lag, so a local maximum alone is not one).
    int d = best;
    for (int tau = tauMin; tau < end; ++tau)
        if (at (tau) >= nearBest * bestC)
        {
            d = tau;
            for (; tau < end && at (tau) >= nearBest * bestC; ++tau)
                if (at (tau) > at (d))
                    d = tau;
            break;
        }

    // Parabolic interpolation through the peak and its neighbours gives the fractional period.
    const double y0 = at (d - 1), y1 = at (d), y2 = at (d + 1);
    const double curve = y0 - 2.0 * y1 + y2;
    const double shift = curve < 0.0 ? juce::jlimit (-0.5, 0.5, 0.5 * (y0 - y2) / curve) : 0.0;
    const double detectedHz = sampleRate / ((double) d + shift);

    // Smoothing starts from the first detection, not from 0 Hz.
    smoothed = detected ? (float) (0.9 * smoothed + 0.1 * detectedHz) : (float) detectedHz;
    detected = true;

    const double m = 69.0 + 12.0 * std::log2 ((double) smoothed / (double) get (reference));
    const double nearest = std::round (m);
    const int pitchClass = (((int) nearest % 12) + 12) % 12;
    frequencyOut.publish (smoothed);
    centsOut.publish ((float) ((m - nearest) * 100.0));
    noteOut.publish ((float) pitchClass);
}
