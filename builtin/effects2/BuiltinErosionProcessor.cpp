// Audio thread: processBlock and what it calls; message thread: construction, prepare, state.
#include "builtin/effects2/BuiltinErosionProcessor.h"
#include "builtin/common/BuiltinDryWet.h"
#include "builtin/common/BuiltinLfo.h"
#include "builtin/common/BuiltinMidSide.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinRate.h"
#include "builtin/common/BuiltinStereoFrames.h"

using namespace BuiltinParams;

// Roughens the signal by multiplying it with a carrier, then low-passing the product and blending
// it with the input. processBlock reads the parameters once per block and runs one carrier for
// both channels, while each channel has its own low-pass memory. Carrier phase, filter memories
// and noise sequence continue across blocks until reset, which prepareToPlay also calls.
BuiltinErosionProcessor::BuiltinErosionProcessor()
    : BuiltinFxBase ("Erosion"),
      frequency (addFloat (*this, "frequency", "Frequency", 20.0f, 12000.0f, 1.0f, 0.35f, 2000.0f)),
      amount (addFloat (*this, "amount", "Amount", 0.0f, 1.0f, 0.01f, 1.0f, 0.25f)),
      noiseBlend (addFloat (*this, "noiseBlend", "Noise Blend", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      filterWidth (addFloat (*this, "filterWidth", "Filter Width", 0.0f, 1.0f, 0.01f, 1.0f, 0.4f)),
      stereoWidth (addFloat (*this, "stereoWidth", "Stereo Width", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      mix (addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f))
{
}

void BuiltinErosionProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
    reset();
}

void BuiltinErosionProcessor::reset()
{
    carrier.reset();
    lowPass[0].reset();
    lowPass[1].reset();
    random.restart();
}

void BuiltinErosionProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return;

    const float f = get (frequency);
    // A carrier above the rate aliases anyway; keeping the step below one cycle keeps the phase in range.
    const float step = BuiltinLfo::fraction (f / (float) sampleRate);
    // A larger width lowers the cutoff. At 2000 Hz, width 0 gives 4000 Hz, 0.4 gives about 952 Hz
    // and 1 gives about 444 Hz.
    const float a = BuiltinOnePole::coefficient (f / (0.5f + 4.0f * get (filterWidth)), sampleRate);
    const float share = get (amount);
    const float noise = get (noiseBlend);
    // The side signal keeps at least a fifth of its level, so width 0 narrows the image without
    // making it mono. This applies even when Amount is 0.
    const float sideWeight = 0.2f + 0.8f * get (stereoWidth);
    const auto wet = BuiltinDryWet::of (get (mix));

    BuiltinStereoFrames frames (buffer);
    for (int i = 0; i < numSamples; ++i)
    {
        const float inL = frames.inLeft (i), inR = frames.inRight (i);
        // The cleaned copies keep a non-finite input out of the filter memories, where it would
        // persist; the dry path still takes the original sample.
        const float xL = BuiltinFxMath::finiteOr0 (inL), xR = BuiltinFxMath::finiteOr0 (inR);
        const float phase = carrier.advance (step);
        // The noise is mapped from 0..1 to -1..1 to match the sine's range. A random value is
        // drawn for each sample whatever the blend, so the blend setting does not shift the
        // sequence.
        const float c = (1.0f - noise) * BuiltinLfo::sine (phase) + noise * (2.0f * random.uniform() - 1.0f);

        const float eL = (1.0f - share) * xL + share * lowPass[0].lowPass (xL * c, a);
        const float eR = (1.0f - share) * xR + share * lowPass[1].lowPass (xR * c, a);
        const auto ms = BuiltinMidSide::encode (eL, eR, sideWeight);
        frames.write (i, wet (inL, ms.left()), wet (inR, ms.right()));
    }
    lowPass[0].recover();
    lowPass[1].recover();
    buffer.setNotClear();
}
