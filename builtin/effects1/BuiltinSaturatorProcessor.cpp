// Audio thread: processBlock and what it calls; message thread: construction, prepare, release, state.
#include "builtin/effects1/BuiltinSaturatorProcessor.h"
#include "builtin/common/BuiltinDryWet.h"
#include "builtin/common/BuiltinFastMath.h"
#include "builtin/common/BuiltinOnePole.h"
#include "builtin/common/BuiltinParams.h"

using namespace BuiltinParams;

BuiltinSaturatorProcessor::BuiltinSaturatorProcessor()
    : BuiltinFxBase ("Saturator"),
      drive (addFloat (*this, "drive", "Drive", 0.0f, 1.0f, 0.01f, 1.0f, 0.25f)),
      type (addChoice (*this, "type", "Type",
                       { "Analog Clip", "Soft Sine", "Medium", "Hard", "Bass Shaper", "Sinoid Fold", "Digital Clip", "Tube" }, 1)),
      output (addFloat (*this, "output", "Output", -24.0f, 24.0f, 0.1f, 1.0f, 0.0f)),
      mix (addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f)),
      colorOn (addBool (*this, "colorOn", "Color", false)),
      color (addFloat (*this, "color", "Color Amt", -1.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      colorFreq (addFloat (*this, "colorFreq", "Color Freq", 100.0f, 10000.0f, 1.0f, 0.4f, 2000.0f)),
      colorWidth (addFloat (*this, "colorWidth", "Color Width", 0.2f, 4.0f, 0.01f, 1.0f, 1.0f)),
      postClip (addChoice (*this, "postClip", "Post Clip", { "None", "Soft", "Hard" }, 0))
{
}

void BuiltinSaturatorProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    reset();
}

void BuiltinSaturatorProcessor::reset()
{
    lowState[0] = lowState[1] = bandState[0] = bandState[1] = 0.0f;
}

float BuiltinSaturatorProcessor::shape (int typeIndex, float v) noexcept
{
    // The curves' tanh and sines are the polynomial ones, within a few float steps of the
    // library's, with no library call per sample.
    using BuiltinFxMath::halfPiF;
    using BuiltinFastMath::tanh;
    switch (typeIndex)
    {
        case 0: return v / (std::abs (v) + 1.0f);
        case 2: return tanh (0.85f * v);
        case 3: return juce::jlimit (-1.0f, 1.0f, v);
        case 4:
        {
            const float a = std::abs (v);
            if (a < 0.35f)
                return v;
            return std::copysign (0.35f + 0.65f * tanh (2.0f * (a - 0.35f)), v);
        }
        case 5: return BuiltinFastMath::sinCycles (0.5f * BuiltinFastMath::sinCycles (0.25f * v)); // sin(π·sin(v·π/2))
        case 6: return juce::jlimit (-0.98f, 0.98f, v);
        case 7: return tanh (v) + 0.15f * tanh (v * v * v);
        default: return BuiltinFastMath::sinSmall (tanh (v) * halfPiF);
    }
}

void BuiltinSaturatorProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return;

    const float D = get (drive);
    const int t = index (type);
    const float G = BuiltinFxMath::dbToGain (get (output));
    const auto wet = BuiltinDryWet::of (get (mix));
    const float A = get (color);
    const float a1 = BuiltinOnePole::coefficient (get (colorFreq), sampleRate);
    const float a2 = BuiltinOnePole::coefficient (get (colorFreq) / std::max (get (colorWidth), 0.2f), sampleRate);
    const float k = 1.0f + 24.0f * D;
    const bool band = std::abs (A) > 1e-4f && on (colorOn);
    const int p = index (postClip);

    const int channels = juce::jmin (2, buffer.getNumChannels());
    for (int ch = 0; ch < channels; ++ch)
    {
        float* data = buffer.getWritePointer (ch);
        float lp = lowState[ch], bp = bandState[ch];
        for (int i = 0; i < numSamples; ++i)
        {
            const float x = data[i];
            float in = x;
            if (band)
            {
                onePoleStep (lp, x, a1);
                onePoleStep (bp, x - lp, a2);
                in = x + A * bp;
            }

            float y = shape (t, k * in);
            if (band)
                y -= A * bp;

            y *= G;
            if (p == 1)
                y = BuiltinFastMath::tanh (y);
            else if (p == 2)
                y = juce::jlimit (-1.0f, 1.0f, y);

            data[i] = wet (x, y);
        }
        // The colour band's two filters are one chain: a bad value restarts both.
        const bool bad = BuiltinFxMath::resetIfNonFinite (lp) | BuiltinFxMath::resetIfNonFinite (bp);
        lowState[ch] = bad ? 0.0f : lp;
        bandState[ch] = bad ? 0.0f : bp;
    }
    buffer.setNotClear();
}
