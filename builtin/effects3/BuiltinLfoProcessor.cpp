// Audio thread: processBlock; message thread: construction, prepare, state.
#include "builtin/effects3/BuiltinLfoProcessor.h"
#include "builtin/common/BuiltinLfo.h"
#include "builtin/common/BuiltinOnePole.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinRate.h"
#include "builtin/common/BuiltinStereoFrames.h"

using namespace BuiltinParams;

namespace
{
// The enumerators follow the order of the constructor's choice lists, because processBlock
// compares the chosen list index with them; reorder both together.
enum Shape { sine, triangle, square, saw };
enum Target { amp, filter, pan };

// Sine is also the fallback for an index outside the enum.
float waveAt (int shape, float phase) noexcept
{
    switch (shape)
    {
        case triangle: return BuiltinLfo::triangle (phase);
        case square: return BuiltinLfo::square (phase);
        case saw: return BuiltinLfo::sawUp (phase);
        default: return BuiltinLfo::sine (phase);
    }
}
} // namespace

BuiltinLfoProcessor::BuiltinLfoProcessor()
    : BuiltinFxBase ("LFO"),
      rate (addFloat (*this, "rate", "Rate", 0.01f, 30.0f, 0.01f, 0.4f, 1.0f)),
      amount (addFloat (*this, "amount", "Amount", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      shape (addChoice (*this, "shape", "Shape", { "Sine", "Triangle", "Square", "Saw" }, 0)),
      target (addChoice (*this, "target", "Target", { "Amp", "Filter", "Pan" }, 0)),
      offset (addFloat (*this, "offset", "Offset", -1.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      smooth (addFloat (*this, "smooth", "Smooth", 0.0f, 1.0f, 0.01f, 1.0f, 0.2f))
{
}

void BuiltinLfoProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
    reset();
}

void BuiltinLfoProcessor::reset()
{
    phase = 0.0f;
    smoothed = 0.0f;
    filterState[0] = filterState[1] = 0.0f;
}

void BuiltinLfoProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    // An empty block returns before the phase moves, so the waveform resumes where it stopped.
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return;

    // Cycles per sample: 30 Hz at 48 kHz gives 0.000625, far below 1, so one subtraction is enough
    // to wrap the phase.
    const float step = (float) (get (rate) / sampleRate);
    // Spans 0.5 to 0.99; staying below 1 keeps the smoother following its input.
    const float k = 0.5f + 0.49f * get (smooth);
    const float depth = get (amount);
    const float shift = get (offset);
    const int waveform = index (shape);
    const int destination = index (target);
    const float sr = (float) sampleRate;

    BuiltinStereoFrames frames (buffer);
    for (int i = 0; i < numSamples; ++i)
    {
        const float w = waveAt (waveform, BuiltinLfo::fraction (phase));
        phase += step;
        if (phase >= 1.0f)
            phase -= 1.0f;
        // The offset enters before the smoother, so a moved offset glides in as well.
        smoothed = k * smoothed + (1.0f - k) * (w + shift);
        // With full offset the smoothed value can approach 2 either way, hence the clamp. A value
        // of 1 at depth 0.5 gives 0.75.
        const float g = juce::jlimit (0.0f, 1.0f, 0.5f + 0.5f * smoothed * depth);

        const float xL = frames.inLeft (i), xR = frames.inRight (i);
        if (destination == filter)
        {
            // The cutoff runs from 200 to 10200 Hz; g = 0.5 means 5200 Hz, a coefficient of about
            // 0.51 at 48 kHz.
            const float a = std::exp (-BuiltinFxMath::twoPiF * (200.0f + 10000.0f * g) / sr);
            frames.writeLeft (i, onePoleStep (filterState[0], BuiltinFxMath::finiteOr0 (xL), a));
            if (frames.stereo())
                frames.writeRight (i, onePoleStep (filterState[1], BuiltinFxMath::finiteOr0 (xR), a));
        }
        else if (destination == pan)
        {
            // At full depth, a smoothed value of 1 gives gains of 1 left and 0 right, and -1 the
            // reverse. Beyond that range the floor at 0 prevents a polarity flip, while the louder
            // side can rise to 1.5.
            const float gainL = std::max (1.0f - depth * (0.5f - 0.5f * smoothed), 0.0f);
            const float gainR = std::max (1.0f - depth * (0.5f + 0.5f * smoothed), 0.0f);
            frames.write (i, gainL * xL, gainR * xR);
        }
        else
        {
            frames.write (i, g * xL, g * xR);
        }
    }
    // The filter memories outlive the block, so a non-finite value left in them would carry into
    // later blocks.
    BuiltinFxMath::resetIfNonFinite (filterState);
    buffer.setNotClear();
}
