// Audio thread: processBlock and what it calls; message thread: construction, prepare, release, state.
#include "builtin/effects1/BuiltinUtilityProcessor.h"
#include "builtin/common/BuiltinMidSide.h"
#include "builtin/common/BuiltinOnePole.h"
#include "builtin/common/BuiltinParams.h"

using namespace BuiltinParams;

// Applies polarity first, then either a mono sum or a mid/side width stage, and last the gain and
// pan. Settings are read once per block, and a mono sum skips the width stage and its bass filter
// altogether. The memory of that filter, bassState, is the one piece of signal kept between
// blocks, and reset zeroes it.
BuiltinUtilityProcessor::BuiltinUtilityProcessor()
    : BuiltinFxBase ("Utility"),
      gain (addFloat (*this, "gain", "Gain", -35.0f, 35.0f, 0.1f, 1.0f, 0.0f)),
      pan (addFloat (*this, "pan", "Pan", -1.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      width (addFloat (*this, "width", "Width", 0.0f, 2.0f, 0.01f, 1.0f, 1.0f)),
      mono (addBool (*this, "mono", "Mono", false)),
      invertL (addBool (*this, "invertL", "Invert L", false)),
      invertR (addBool (*this, "invertR", "Invert R", false)),
      bassMono (addBool (*this, "bassMono", "Bass Mono", false)),
      bassMonoFreq (addFloat (*this, "bassMonoFreq", "Bass Freq", 20.0f, 500.0f, 1.0f, 0.4f, 120.0f))
{
}

void BuiltinUtilityProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    reset();
}

void BuiltinUtilityProcessor::reset()
{
    bassState = 0.0f;
}

void BuiltinUtilityProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return;

    const float g = BuiltinFxMath::dbToGain (get (gain));
    // Maps pan -1..1 to an angle of 0..pi/2, so the squares of cosine and sine add up to 1 and the
    // total power stays level. Hard left gives (g, 0); the centre gives 0.707 g on each side,
    // about 3 dB below g.
    const float theta = (get (pan) + 1.0f) * BuiltinFxMath::piF / 4.0f;
    const float gL = g * std::cos (theta), gR = g * std::sin (theta);
    const float c = BuiltinOnePole::coefficient (get (bassMonoFreq), sampleRate);
    const float w = get (width);
    const bool isMono = on (mono), invL = on (invertL), invR = on (invertR), bass = on (bassMono);

    float* left = buffer.getWritePointer (0);
    float* right = buffer.getNumChannels() >= 2 ? buffer.getWritePointer (1) : nullptr;
    BuiltinOnePole bassFilter { bassState };

    for (int i = 0; i < numSamples; ++i)
    {
        const float l = invL ? -left[i] : left[i];
        // A one-channel buffer has no right side, so the left sample, polarity already applied,
        // stands in for it.
        const float r0 = right != nullptr ? right[i] : l;
        const float r = invR ? -r0 : r0;

        if (isMono)
        {
            const float m = (l + r) * 0.5f;
            left[i] = gL * m;
            if (right != nullptr)
                right[i] = gR * m;
            continue;
        }

        auto ms = BuiltinMidSide::encode (l, r, w);
        // Taking the lows out of the side signal alone leaves them only in the mid, which both
        // outputs share, so the bass turns mono while the width above the cutoff stays.
        if (bass)
            ms.side = bassFilter.highPass (ms.side, c);

        left[i] = gL * ms.left();
        if (right != nullptr)
            right[i] = gR * ms.right();
    }

    bassFilter.recover();
    bassState = bassFilter.state;
    buffer.setNotClear();
}
