// Audio thread: processBlock and what it calls; message thread: construction, prepare, release, state.
#include "builtin/effects1/BuiltinTiltEqProcessor.h"
#include "builtin/common/BuiltinOnePole.h"
#include "builtin/common/BuiltinParams.h"

using namespace BuiltinParams;

namespace
{
float pivotCoefficient (float pivot, double sampleRate) noexcept
{
    const double rate = sampleRate > 1.0 ? sampleRate : 48000.0;
    // The cutoff stays below Nyquist through the 0.45 * rate cap: at 48000 Hz the cap is 21600 Hz,
    // far above the parameter's 2000 Hz top, so it acts only at very low rates.
    const double fc = pivot < 80.0f ? 80.0 : std::fmin (0.45 * rate, (double) pivot);
    return BuiltinFxMath::onePoleCoefficient (fc, rate);
}
} // namespace

BuiltinTiltEqProcessor::BuiltinTiltEqProcessor()
    : BuiltinFxBase ("Tilt EQ"),
      tilt (addFloat (*this, "tilt", "Tilt", -12.0f, 12.0f, 0.1f, 1.0f, 0.0f)),
      pivot (addFloat (*this, "pivot", "Pivot", 200.0f, 2000.0f, 1.0f, 0.4f, 650.0f)),
      output (addFloat (*this, "output", "Output", -12.0f, 12.0f, 0.1f, 1.0f, 0.0f))
{
}

void BuiltinTiltEqProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    reset();
    // Both channels share one pivot, so the two entries are equal; processBlock works them out
    // again for every block.
    coefficient[0] = coefficient[1] = pivotCoefficient (get (pivot), sampleRate);
}

void BuiltinTiltEqProcessor::reset()
{
    lowState[0] = lowState[1] = 0.0f;
}

void BuiltinTiltEqProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return;

    coefficient[0] = coefficient[1] = pivotCoefficient (get (pivot), sampleRate);
    const float o = BuiltinFxMath::dbToGain (get (output));
    const float t = juce::jlimit (-18.0f, 18.0f, get (tilt));
    // Opposite signs make the tilt: at +6 dB the lows are scaled by about 0.5 and the highs by
    // about 2, and a negative tilt darkens instead.
    const float gl = BuiltinFxMath::dbToGain (-t), gh = BuiltinFxMath::dbToGain (t);

    const int channels = juce::jmin (2, buffer.getNumChannels());
    for (int ch = 0; ch < channels; ++ch)
    {
        float* data = buffer.getWritePointer (ch);
        BuiltinOnePole low { lowState[ch] };
        const float c = coefficient[ch];
        for (int i = 0; i < numSamples; ++i)
        {
            const float x = data[i];
            const float s = low.lowPass (x, c);
            // The high band is whatever the low-pass left out, so the two bands add up to x
            // exactly. With tilt at 0 both gains are 1 and only the output gain remains.
            data[i] = o * (gl * s + gh * (x - s));
        }
        low.recover();
        lowState[ch] = low.state;
    }
    // JUCE buffers carry a flag that marks them as silent; it must be off once samples are
    // written, or later buffer operations may skip them.
    buffer.setNotClear();
}
