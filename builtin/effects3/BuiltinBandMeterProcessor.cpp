// Audio thread: processBlock; message thread: construction, prepare, delivery.
#include "builtin/effects3/BuiltinBandMeterProcessor.h"
#include "builtin/common/BuiltinFxMath.h"
#include "builtin/common/BuiltinParams.h"
#include "platform/FlushToZero.h"

#include <cmath>

using namespace BuiltinParams;

namespace
{
// Splits the mono sum of each block into three bands, tracks the peak of each, and adds a tilt to
// the audio from the same sum. The band filters only measure; their output never reaches the
// buffer, which changes through two one-pole memories instead. Filter and tilt memories carry over
// from block to block, so prepareToPlay sets the coefficients and then clears them. Peaks start
// afresh each block and reach the output parameters through the publisher.
constexpr double q = 0.7071;
constexpr double splitLow = 200.0, splitHigh = 2500.0;
} // namespace

// The last three members are references to what the publisher returns, so the header must keep
// declaring the peak parameters first, then the publisher, then these references.
BuiltinBandMeterProcessor::BuiltinBandMeterProcessor()
    : BuiltinFxBase ("Spectrum"),
      tilt (addFloat (*this, "tilt", "Tilt", -1.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      range (addFloat (*this, "range", "Range", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      freeze (addBool (*this, "freeze", "Freeze", false)),
      peakLo (addFloat (*this, "peakLo", "Peak Low", 0.0f, 1.0f, 0.001f, 1.0f, 0.0f)),
      peakMid (addFloat (*this, "peakMid", "Peak Mid", 0.0f, 1.0f, 0.001f, 1.0f, 0.0f)),
      peakHi (addFloat (*this, "peakHi", "Peak High", 0.0f, 1.0f, 0.001f, 1.0f, 0.0f)),
      loOut (publisher.add (*peakLo)),
      midOut (publisher.add (*peakMid)),
      hiOut (publisher.add (*peakHi))
{
}

void BuiltinBandMeterProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    // Corners stay below half the sample rate: at 4000 Hz the upper one becomes 1800 Hz instead of
    // 2500.
    const double f1 = std::fmin (0.45 * sampleRate, splitLow), f2 = std::fmin (0.45 * sampleRate, splitHigh);
    for (int i = 0; i < 2; ++i)
    {
        if (sampleRate < 1.0)
        {
            low[i].setIdentity();
            high[i].setIdentity();
            mid[i].setIdentity();
            mid[i + 2].setIdentity();
            continue;
        }
        low[i].setLowPass (f1, q, sampleRate);
        high[i].setHighPass (f2, q, sampleRate);
        mid[i].setHighPass (f1, q, sampleRate);
        mid[i + 2].setLowPass (f2, q, sampleRate);
    }
    reset();
}

void BuiltinBandMeterProcessor::reset()
{
    for (auto* chain : { low, high })
        for (int i = 0; i < 2; ++i)
            chain[i].clearState();
    for (auto& section : mid)
        section.clearState();
    tiltLow = tiltHigh = 0.0f;
    std::fill (std::begin (display), std::end (display), 0.0f);
}

void BuiltinBandMeterProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return;
    orvantix::platform::ScopedFlushToZero flushToZero;

    const float t = get (tilt);
    // Full tilt gives gains of about 0.5 below and 2.0 above; at 0 both are 1 and the shelf term
    // vanishes.
    const float gL = (float) std::pow (10.0, -6.0 * t / 20.0), gH = (float) std::pow (10.0, 6.0 * t / 20.0);
    const float cL = sampleRate > 0.0 ? (float) std::exp (-BuiltinFxMath::twoPi * splitLow / sampleRate) : 0.0f;
    const float cH = sampleRate > 0.0 ? (float) std::exp (-BuiltinFxMath::twoPi * splitHigh / sampleRate) : 0.0f;
    const float span = std::fmax (1.0f, 24.0f + 48.0f * get (range));

    float* left = buffer.getWritePointer (0);
    float* right = buffer.getNumChannels() > 1 ? buffer.getWritePointer (1) : nullptr;
    float peaks[3] {};
    for (int i = 0; i < numSamples; ++i)
    {
        const float xl = left[i], xr = right != nullptr ? right[i] : xl;
        const float m = BuiltinFxMath::finiteOr0 (0.5f * (xl + xr));

        const float lo = low[1].process (low[0].process (m));
        const float hi = high[1].process (high[0].process (m));
        const float md = mid[3].process (mid[2].process (mid[1].process (mid[0].process (m))));
        peaks[0] = std::fmax (peaks[0], std::abs (lo));
        peaks[1] = std::fmax (peaks[1], std::abs (md));
        peaks[2] = std::fmax (peaks[2], std::abs (hi));

        tiltLow = cL * tiltLow + (1.0f - cL) * m;
        tiltHigh = cH * tiltHigh + (1.0f - cH) * m;
        // One mono correction goes to both channels, so material of opposite polarity in left and
        // right, which sums to zero, is not tilted.
        const float shelf = (gL - 1.0f) * tiltLow + (gH - 1.0f) * (m - tiltHigh);
        left[i] = xl + shelf;
        if (right != nullptr)
            right[i] = xr + shelf;
    }
    for (auto* chain : { low, high })
        for (int i = 0; i < 2; ++i)
            chain[i].recover();
    for (auto& section : mid)
        section.recover();
    // These memories feed back into themselves, so a NaN left in one would spoil every later
    // block.
    BuiltinFxMath::resetIfNonFinite (tiltLow);
    BuiltinFxMath::resetIfNonFinite (tiltHigh);

    // Freezing holds only the displays: the tilt and the filters have already run, so metering
    // resumes with current filter memories.
    if (on (freeze))
        return;
    BuiltinPublishedValue* outs[3] { &loOut, &midOut, &hiOut };
    for (int band = 0; band < 3; ++band)
    {
        // The small offset keeps silence finite at -180 dB. With a span of 48 dB, a peak of 0.1 is
        // -20 dB and reads 28/48, about 0.58.
        const float level = 20.0f * std::log10 (peaks[band] + 0.000000001f);
        const float n = juce::jlimit (0.0f, 1.0f, (level + span) / span);
        // Smoothed once per block, so shorter blocks make the display move faster.
        display[band] = 0.85f * display[band] + 0.15f * n;
        outs[band]->publishNormalised (display[band]);
    }
}
