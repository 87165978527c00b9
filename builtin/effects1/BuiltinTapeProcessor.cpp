// Audio thread: processBlock and what it calls; message thread: construction, prepare, release, state.
#include "builtin/effects1/BuiltinTapeProcessor.h"
#include "builtin/common/BuiltinDryWet.h"
#include "builtin/common/BuiltinOnePole.h"
#include "builtin/common/BuiltinParams.h"

using namespace BuiltinParams;

// Bends each sample through a tanh curve, darkens it with a one-pole low-pass, then blends it with
// the input and scales the result. Parameters are read once per block in processBlock, so a change
// takes effect at the next block. Only lowState carries signal from one block to the next; reset
// zeroes it, and prepareToPlay calls reset before playback.
BuiltinTapeProcessor::BuiltinTapeProcessor()
    : BuiltinFxBase ("Tape"),
      drive (addFloat (*this, "drive", "Drive", 0.0f, 1.0f, 0.01f, 1.0f, 0.3f)),
      warmth (addFloat (*this, "warmth", "Warmth", 0.0f, 1.0f, 0.01f, 1.0f, 0.35f)),
      dryWet (addFloat (*this, "dryWet", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 0.45f)),
      output (addFloat (*this, "output", "Output", -12.0f, 12.0f, 0.1f, 1.0f, 0.0f))
{
}

float BuiltinTapeProcessor::coefficientFor (float warmthValue, double rate) noexcept
{
    // Warmth lowers the cutoff linearly from 18000 Hz at 0 to 4500 Hz at 1; the default 0.35 gives
    // 18000 - 4725 = 13275 Hz.
    const float fc = 18000.0f - 13500.0f * juce::jlimit (0.0f, 1.0f, warmthValue);
    return BuiltinOnePole::coefficient (fc, rate);
}

void BuiltinTapeProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    reset();
    rateInUse = sampleRate > 1.0 ? sampleRate : 48000.0;
    coefficient = coefficientFor (get (warmth), rateInUse);
}

void BuiltinTapeProcessor::reset()
{
    lowState[0] = lowState[1] = 0.0f;
}

void BuiltinTapeProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return;

    rateInUse = sampleRate > 1.0 ? sampleRate : 48000.0;
    coefficient = coefficientFor (get (warmth), rateInUse);
    const float d = juce::jlimit (0.0f, 1.0f, get (drive));
    // Dividing by N keeps an input of 1 at 1 whatever the drive: at drive 0.3, k is 1.75 and N
    // about 0.94, so quiet signals rise by about 1.86.
    const float k = 1.0f + 2.5f * d, N = std::tanh (k);
    const float w = juce::jlimit (0.0f, 1.0f, get (dryWet));
    const auto mixer = BuiltinDryWet::of (w);
    const float G = BuiltinFxMath::dbToGain (get (output));

    const int channels = juce::jmin (2, buffer.getNumChannels());
    for (int ch = 0; ch < channels; ++ch)
    {
        float* data = buffer.getWritePointer (ch);
        if (w <= 1e-4f)
        {
            for (int i = 0; i < numSamples; ++i)
                data[i] *= G;
            continue;
        }

        BuiltinOnePole low { lowState[ch] };
        for (int i = 0; i < numSamples; ++i)
        {
            const float x = data[i];
            const float u = d <= 1e-4f ? x : std::tanh (k * x) / N;
            const float s = low.lowPass (u, coefficient);
            data[i] = G * mixer (x, s);
        }
        low.recover();
        // Stored per channel so that the next block continues the filter where this one ended,
        // without a jump at the boundary.
        lowState[ch] = low.state;
    }
    buffer.setNotClear();
}
