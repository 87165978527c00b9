// Audio thread: processBlock and what it calls; message thread: construction, prepare, state.
#include "builtin/effects2/BuiltinPedalProcessor.h"
#include "builtin/common/BuiltinDryWet.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinRate.h"

using namespace BuiltinParams;

namespace
{
// Drives each sample through one of three curves and rebuilds the result from weighted low, mid
// and high parts. processBlock turns the parameters into gains and split coefficients once per
// block, then runs each channel through shape, the three one-pole splits and the mix with the dry
// sample. The only state kept between blocks is the split memories, one set per channel, which is
// why one channel can be finished before the next is begun.
constexpr float kMidHz[] { 500.0f, 1000.0f, 2000.0f };
// Indexed in the order of the type choices. A gain of 0.45 makes P 10, 19 or 28.
constexpr float kPreGain[] { 20.0f, 40.0f, 60.0f };
} // namespace

BuiltinPedalProcessor::BuiltinPedalProcessor()
    : BuiltinFxBase ("Pedal"),
      type (addChoice (*this, "type", "Type", { "Overdrive", "Distortion", "Fuzz" }, 0)),
      gain (addFloat (*this, "gain", "Gain", 0.0f, 1.0f, 0.01f, 1.0f, 0.45f)),
      tone (addFloat (*this, "tone", "Tone", 0.0f, 1.0f, 0.01f, 1.0f, 0.55f)),
      bass (addFloat (*this, "bass", "Bass", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      mid (addFloat (*this, "mid", "Mid", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      midFreq (addChoice (*this, "midFreq", "Mid Freq", { "500 Hz", "1 kHz", "2 kHz" }, 1)),
      treble (addFloat (*this, "treble", "Treble", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      sub (addBool (*this, "sub", "Sub", false)),
      output (addFloat (*this, "output", "Output", -24.0f, 24.0f, 0.1f, 1.0f, 0.0f)),
      mix (addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f))
{
}

void BuiltinPedalProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
    reset();
}

void BuiltinPedalProcessor::reset()
{
    for (int ch = 0; ch < 2; ++ch)
    {
        lowSplit[ch].reset();
        midSplit[ch].reset();
        toneSplit[ch].reset();
    }
}

float BuiltinPedalProcessor::shape (int typeIndex, float u) noexcept
{
    if (typeIndex == 1)
        return 1.2f * std::tanh (u);
    if (typeIndex == 2)
        return juce::jlimit (-1.0f, 1.0f, u + 0.3f * std::tanh (u * u * u));
    return std::tanh (u);
}

void BuiltinPedalProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return;

    const int t = juce::jlimit (0, 2, index (type));
    const float P = 1.0f + get (gain) * kPreGain[t];
    const float aLow = BuiltinOnePole::coefficient (120.0f, sampleRate);
    const float aMid = BuiltinOnePole::coefficient (kMidHz[juce::jlimit (0, 2, index (midFreq))], sampleRate);
    const float toneValue = get (tone);
    // Tone moves this split from 300 to 7300 Hz, 4150 Hz at the default 0.55.
    const float aTone = BuiltinOnePole::coefficient (300.0f + 7000.0f * toneValue, sampleRate);
    // Each weight runs from 0.3 to 2, so a knob at zero lowers its part but does not remove it.
    // The middle position gives 1.15, not unity.
    const float wBass = 0.3f + 1.7f * get (bass);
    const float wMid = 0.3f + 1.7f * get (mid);
    // Tone acts twice: here as 40 percent of the treble weight, and above by raising the split
    // where the treble starts.
    const float wTreble = 0.3f + 1.7f * (0.6f * get (treble) + 0.4f * toneValue);
    // Adds weight to the existing low part; no new frequency is made.
    const float wSub = on (sub) ? 0.35f : 0.0f;
    const float gOut = BuiltinFxMath::dbToGain (get (output));
    const auto wet = BuiltinDryWet::of (get (mix));

    // Split memories exist for two channels, so further channels are left as they came.
    const int channels = juce::jmin (2, buffer.getNumChannels());
    for (int ch = 0; ch < channels; ++ch)
    {
        float* data = buffer.getWritePointer (ch);
        for (int i = 0; i < numSamples; ++i)
        {
            const float x = data[i];
            const float y = shape (t, P * BuiltinFxMath::finiteOr0 (x));
            const float lo = lowSplit[ch].lowPass (y, aLow);
            const float mi = midSplit[ch].lowPass (y, aMid);
            // This is a low-pass as well; the treble is what it leaves out, y - hi.
            const float hi = toneSplit[ch].lowPass (y, aTone);
            // With the tone split below the mid split the treble and mid terms overlap.
            const float e = wBass * lo + wMid * (mi - lo) + wTreble * (y - hi) + wSub * lo;
            // The output gain acts on the shaped signal only, so the level of the dry part does
            // not follow it.
            data[i] = wet (x, gOut * e);
        }
        lowSplit[ch].recover();
        midSplit[ch].recover();
        toneSplit[ch].recover();
    }
    buffer.setNotClear();
}
