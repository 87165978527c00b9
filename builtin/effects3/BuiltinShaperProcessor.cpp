// Audio thread: processBlock and curve; message thread: construction, prepare, state.
#include "builtin/effects3/BuiltinShaperProcessor.h"
#include "builtin/common/BuiltinDryWet.h"
#include "builtin/common/BuiltinFxMath.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinRate.h"
#include "builtin/common/BuiltinWaveshape.h"

using namespace BuiltinParams;

// Each sample is multiplied by the drive gain, offset by the bias, bent by the static curve,
// scaled by the output gain and blended with the dry sample. The settings are read once per block,
// and no sample depends on another, so channels and blocks can be handled in any order.
BuiltinShaperProcessor::BuiltinShaperProcessor()
    : BuiltinFxBase ("Shaper"),
      shape (addChoice (*this, "shape", "Type", { "Soft", "Hard", "Sine", "Fold", "Rectify" }, 0)),
      drive (addFloat (*this, "drive", "Drive", 0.0f, 1.0f, 0.01f, 1.0f, 0.35f)),
      bias (addFloat (*this, "bias", "Bias", -1.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      output (addFloat (*this, "output", "Output", -24.0f, 24.0f, 0.1f, 1.0f, 0.0f)),
      mix (addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f))
{
}

void BuiltinShaperProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
}

float BuiltinShaperProcessor::curve (int typeIndex, float u) noexcept
{
    switch (typeIndex)
    {
        case 1:
        {
            // A cubic soft knee inside ±1 and a gentle slope back down beyond it: the curve jumps
            // from 2/3 to 1 at ±1.
            const float w = juce::jlimit (-1.5f, 1.5f, u);
            // From 1 the curve sinks slowly and levels off at 0.925 once the input passes 1.5.
            if (w > 1.0f)
                return 1.0f - 0.15f * (w - 1.0f);
            if (w < -1.0f)
                return -1.0f + 0.15f * (-1.0f - w);
            return w - w * w * w / 3.0f;
        }
        // The clamp stops the sine after half a turn: output peaks at π/2, returns to about 0 at π
        // and stays there for louder input.
        case 2: return std::sin (juce::jlimit (-BuiltinFxMath::piF, BuiltinFxMath::piF, u));
        case 3: return BuiltinWaveshape::foldBack (u, 4);
        // Both polarities come out positive, between 0 and 1.
        case 4: return std::abs (std::tanh (u));
        default: return std::tanh (u);
    }
}

void BuiltinShaperProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return;

    const int type = index (shape);
    const float k = 1.0f + 24.0f * get (drive);
    // Added after the drive gain, so the offset stays within ±0.35 however hard the input is
    // driven.
    const float b = 0.35f * get (bias);
    const float G = BuiltinFxMath::dbToGain (get (output));
    const auto wet = BuiltinDryWet::of (get (mix));

    // Channels beyond the second are left as they came.
    const int channels = juce::jmin (2, buffer.getNumChannels());
    for (int ch = 0; ch < channels; ++ch)
    {
        float* data = buffer.getWritePointer (ch);
        for (int i = 0; i < numSamples; ++i)
            data[i] = wet (data[i], G * curve (type, k * data[i] + b));
    }
    buffer.setNotClear();
}
