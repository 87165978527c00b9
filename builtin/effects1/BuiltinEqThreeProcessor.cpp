// Audio thread: processBlock and what it calls; message thread: construction, prepare, release, state.
#include "builtin/effects1/BuiltinEqThreeProcessor.h"
#include "builtin/common/BuiltinParams.h"

using namespace BuiltinParams;

// Splits each of the first two channels into low, mid and high bands through cascaded second-order
// sections, scales each band by its gain or by 0 when killed, and sums them back in place.
// updateCrossovers turns the two frequency parameters into coefficients; processBlock calls it
// before filtering, so a moved knob acts from the next block. The filter states in the sections
// carry over between blocks until reset clears them.
BuiltinEqThreeProcessor::BuiltinEqThreeProcessor()
    : BuiltinFxBase ("EQ Three"),
      gainLo (addFloat (*this, "gainLo", "Low", -15.0f, 15.0f, 0.1f, 1.0f, 0.0f)),
      gainMid (addFloat (*this, "gainMid", "Mid", -15.0f, 15.0f, 0.1f, 1.0f, 0.0f)),
      gainHi (addFloat (*this, "gainHi", "High", -15.0f, 15.0f, 0.1f, 1.0f, 0.0f)),
      freqLo (addFloat (*this, "freqLo", "Freq Lo", 50.0f, 500.0f, 1.0f, 0.4f, 120.0f)),
      freqHi (addFloat (*this, "freqHi", "Freq Hi", 1000.0f, 10000.0f, 1.0f, 0.4f, 2500.0f)),
      killLo (addBool (*this, "killLo", "Kill Low", false)),
      killMid (addBool (*this, "killMid", "Kill Mid", false)),
      killHi (addBool (*this, "killHi", "Kill High", false))
{
}

void BuiltinEqThreeProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    reset();
    // No clamped crossover can be near -1, so the comparison in updateCrossovers fails and every
    // section is set for the new sample rate even if the knobs have not moved.
    lastLo = lastHi = -1.0f;
    updateCrossovers();
}

void BuiltinEqThreeProcessor::reset()
{
    for (auto& channel : sections)
        for (auto& s : channel)
            s.clearState();
}

void BuiltinEqThreeProcessor::updateCrossovers() noexcept
{
    const float fl = juce::jlimit (40.0f, 600.0f, get (freqLo));
    const float hi = get (freqHi);
    // Keeps the upper crossover at least 200 above the lower one, so the mid band cannot vanish or
    // invert: 600 and 700 would give 800.
    const float fh = hi < fl + 200.0f ? fl + 200.0f : std::min (hi, 12000.0f);

    // The comparison is with the values last applied, not last read, so a slow drift still adds up
    // to an update.
    if (std::abs (fl - lastLo) < 0.25f && std::abs (fh - lastHi) < 0.25f)
        return;
    lastLo = fl;
    lastHi = fh;

    for (auto& s : sections)
    {
        if ((float) sampleRate < 1.0f)
        {
            for (auto& section : s)
                section.setIdentity();
            continue;
        }
        // Two such Butterworth sections in a row make one fourth-order slope, 6 dB down at the
        // crossover, where the neighbouring bands add back to full level.
        const double q = 1.0 / std::sqrt (2.0);
        s[0].setLowPass (fl, q, sampleRate);
        s[1].setLowPass (fl, q, sampleRate);
        s[2].setHighPass (fh, q, sampleRate);
        s[3].setHighPass (fh, q, sampleRate);
        s[4].setHighPass (fl, q, sampleRate);
        s[5].setHighPass (fl, q, sampleRate);
        s[6].setLowPass (fh, q, sampleRate);
        s[7].setLowPass (fh, q, sampleRate);
    }
}

void BuiltinEqThreeProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return;

    updateCrossovers();
    const float gLow = on (killLo) ? 0.0f : BuiltinFxMath::dbToGain (get (gainLo));
    const float gMid = on (killMid) ? 0.0f : BuiltinFxMath::dbToGain (get (gainMid));
    const float gHigh = on (killHi) ? 0.0f : BuiltinFxMath::dbToGain (get (gainHi));

    auto split = [&] (float x, BuiltinFxBiquad* s) {
        const float low = s[1].process (s[0].process (x));
        const float high = s[3].process (s[2].process (x));
        const float mid = s[7].process (s[6].process (s[5].process (s[4].process (x))));
        return high * gHigh + (low * gLow + mid * gMid);
    };

    // There are filter states for two channels only; further channels keep their input.
    const int channels = juce::jmin (2, buffer.getNumChannels());
    for (int ch = 0; ch < channels; ++ch)
    {
        float* data = buffer.getWritePointer (ch);
        for (int i = 0; i < numSamples; ++i)
            data[i] = split (data[i], sections[ch]);
        for (auto& s : sections[ch])
            s.recover();
    }
    buffer.setNotClear();
}
