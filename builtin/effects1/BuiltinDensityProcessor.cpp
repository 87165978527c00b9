// Audio thread: processBlock and what it calls; message thread: construction, prepare, release, state.
#include "builtin/effects1/BuiltinDensityProcessor.h"
#include "builtin/common/BuiltinDryWet.h"
#include "builtin/common/BuiltinFxMath.h"
#include "builtin/common/BuiltinParams.h"

using namespace BuiltinParams;

// Drives each sample through a tanh curve scaled to keep full scale at full scale, blends it with
// the input and applies the output gain to the blend. Settings are read once per block, and no
// sample depends on another.
BuiltinDensityProcessor::BuiltinDensityProcessor()
    : BuiltinFxBase ("Density"),
      drive (addFloat (*this, "drive", "Drive", 0.0f, 1.0f, 0.01f, 1.0f, 0.35f)),
      dryWet (addFloat (*this, "dryWet", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 0.55f)),
      output (addFloat (*this, "output", "Output", -12.0f, 12.0f, 0.1f, 1.0f, 0.0f))
{
}

void BuiltinDensityProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate;
}

void BuiltinDensityProcessor::reset()
{
    // Memoryless: nothing to clear.
}

void BuiltinDensityProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return;

    const float d = juce::jlimit (0.0f, 1.0f, get (drive));
    const float w = juce::jlimit (0.0f, 1.0f, get (dryWet));
    const float G = BuiltinFxMath::dbToGain (get (output));
    // Dividing by N maps an input of 1 back to 1 while lifting lower levels: at drive 0.35, k is
    // 2.05 and 0.5 becomes about 0.80.
    const float k = 1.0f + 3.0f * d, N = std::tanh (k);
    // At drive 0 the curve would still be tanh(x) / tanh(1), not a straight line; this test makes
    // it plain gain.
    const bool shaping = d > 1e-4f && w > 1e-4f;
    const auto mixer = BuiltinDryWet::of (w);

    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        float* data = buffer.getWritePointer (ch);
        for (int i = 0; i < numSamples; ++i)
        {
            const float x = data[i];
            data[i] = shaping ? G * mixer (x, std::tanh (k * x) / N) : G * x;
        }
    }
    buffer.setNotClear();
}
