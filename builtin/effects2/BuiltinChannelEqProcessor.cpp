// Audio thread: processBlock and what it calls; message thread: construction, prepare, state.
#include "builtin/effects2/BuiltinChannelEqProcessor.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinRate.h"
#include "platform/FlushToZero.h"

using namespace BuiltinParams;

// Shapes up to two channels in place, each with its own filter memories. A sample passes the
// optional high-pass, is split by a one-pole low-pass into a low part and the remainder, has the
// two parts weighted and summed, then goes through the peaking filter and the output gain.
// Coefficients are recomputed from the parameters in every block, so reset has just memories to
// clear and prepareToPlay just has to store the rate first.
BuiltinChannelEqProcessor::BuiltinChannelEqProcessor()
    : BuiltinFxBase ("Channel EQ"),
      hpOn (addBool (*this, "hpOn", "HP On", true)),
      low (addFloat (*this, "low", "Low", -15.0f, 15.0f, 0.1f, 1.0f, 0.0f)),
      mid (addFloat (*this, "mid", "Mid", -15.0f, 15.0f, 0.1f, 1.0f, 0.0f)),
      midFreq (addFloat (*this, "midFreq", "Mid Freq", 200.0f, 5000.0f, 1.0f, 0.4f, 1000.0f)),
      high (addFloat (*this, "high", "High", -15.0f, 15.0f, 0.1f, 1.0f, 0.0f)),
      output (addFloat (*this, "output", "Output", -24.0f, 24.0f, 0.1f, 1.0f, 0.0f))
{
}

void BuiltinChannelEqProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
    reset();
}

void BuiltinChannelEqProcessor::reset()
{
    for (int ch = 0; ch < 2; ++ch)
    {
        highPass[ch].reset();
        split[ch].reset();
        peak[ch].clearState();
    }
}

void BuiltinChannelEqProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return;
    orvantix::platform::ScopedFlushToZero flushToZero;

    const bool highPassOn = on (hpOn);
    const float lowDb = get (low), midDb = get (mid);
    const float aHp = BuiltinOnePole::coefficient (80.0f, sampleRate);
    const float gLow = BuiltinFxMath::dbToGain (lowDb), gHigh = BuiltinFxMath::dbToGain (get (high));
    // The split moves up with the low band's boost or cut: 120 Hz flat, 240 Hz at ±15 dB.
    const float aSplit = BuiltinOnePole::coefficient (120.0f + 8.0f * std::abs (lowDb), sampleRate);
    const float gOut = BuiltinFxMath::dbToGain (get (output));

    // Channels past the second are left as they came.
    const int channels = juce::jmin (2, buffer.getNumChannels());
    for (int ch = 0; ch < channels; ++ch)
    {
        // The second argument grows with boost or cut, from 0.5 at 0 dB to 0.5 + 0.08·15 = 1.7 at
        // ±15 dB.
        peak[ch].setPeaking (get (midFreq), 0.5 + 0.08 * std::abs (midDb), midDb, sampleRate);
        float* data = buffer.getWritePointer (ch);
        for (int i = 0; i < numSamples; ++i)
        {
            float x = BuiltinFxMath::finiteOr0 (data[i]);
            // While switched off the high-pass is not run, so its memory stays frozen and it
            // resumes from there when switched on.
            if (highPassOn)
                x = highPass[ch].highPass (x, aHp);
            const float l = split[ch].lowPass (x, aSplit);
            // The high part is the input minus the low part, so equal gains restore the input up
            // to rounding and leave no dip at the split.
            data[i] = gOut * peak[ch].process (gLow * l + gHigh * (x - l));
        }
        highPass[ch].recover();
        split[ch].recover();
        peak[ch].recover();
    }
    buffer.setNotClear();
}
