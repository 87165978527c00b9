// Audio thread: processBlock and what it calls; message thread: construction, prepare, release, state.
#include "builtin/effects1/BuiltinClipperProcessor.h"
#include "builtin/common/BuiltinDryWet.h"
#include "builtin/common/BuiltinFxMath.h"
#include "builtin/common/BuiltinParams.h"

using namespace BuiltinParams;

// Shapes each sample on its own, with no memory between samples or channels. A block's settings
// are turned into linear gains once; every sample then passes input gain, clip curve, ceiling and
// dry/wet, in that order. The dry side is the sample before the input gain, so Input changes only
// the wet side.
BuiltinClipperProcessor::BuiltinClipperProcessor()
    : BuiltinFxBase ("Clipper"),
      threshold (addFloat (*this, "threshold", "Threshold", -24.0f, 0.0f, 0.1f, 1.0f, -1.0f)),
      softness (addFloat (*this, "softness", "Softness", 0.0f, 1.0f, 0.01f, 1.0f, 0.35f)),
      ceiling (addFloat (*this, "ceiling", "Ceiling", -6.0f, 0.0f, 0.1f, 1.0f, 0.0f)),
      input (addFloat (*this, "input", "Input", -12.0f, 12.0f, 0.1f, 1.0f, 0.0f)),
      dryWet (addFloat (*this, "dryWet", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f))
{
}

void BuiltinClipperProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate;
}

void BuiltinClipperProcessor::reset()
{
    // Memoryless: nothing to clear.
}

void BuiltinClipperProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return;

    using BuiltinFxMath::dbToGain;
    float C = dbToGain (get (ceiling));
    // The ceiling is applied after the curve, so a clip point above it is cut again to the ceiling.
    const float T = std::max (dbToGain (get (threshold)), 1e-6f);
    // Written as a negated test so that a NaN, which fails every comparison, also falls back to
    // full scale.
    if (! (C > 1e-6f))
        C = 1.0f;
    const float s = juce::jlimit (0.0f, 1.0f, get (softness));
    const float g = dbToGain (get (input));
    const auto wet = BuiltinDryWet::of (get (dryWet));
    // The knee starts at 0.9 T for the least softness and 0.65 T for the most. With T = 1 and s =
    // 1, W is 0.35, and a level at or above T comes out as 0.65 + 0.35 · tanh(2), about 0.987.
    const float K0 = T * (0.9f - 0.25f * s);
    const float W = T - K0, Wd = std::max (W, 1e-6f);
    const float driveAmount = 1.0f + s;
    const bool hard = s <= 1e-4f;

    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        float* data = buffer.getWritePointer (ch);
        for (int i = 0; i < numSamples; ++i)
        {
            const float x = data[i];
            float y = g * x;
            if (hard)
            {
                y = juce::jlimit (-T, T, y);
            }
            else if (std::abs (y) > K0)
            {
                // u is 0 at the knee's start and 1 from T upwards, so the curve is flat beyond T.
                const float u = juce::jlimit (0.0f, 1.0f, (std::abs (y) - K0) / Wd);
                y = std::copysign (std::min (T, K0 + W * std::tanh (driveAmount * u)), y);
            }
            data[i] = wet (x, juce::jlimit (-C, C, y));
        }
    }
    buffer.setNotClear();
}
