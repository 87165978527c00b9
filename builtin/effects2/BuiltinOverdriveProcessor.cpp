// Audio thread: processBlock and what it calls; message thread: construction, prepare, state.
#include "builtin/effects2/BuiltinOverdriveProcessor.h"
#include "builtin/common/BuiltinDryWet.h"
#include "builtin/common/BuiltinOnePole.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinRate.h"
#include "builtin/common/BuiltinStereoFrames.h"
#include "platform/FlushToZero.h"

using namespace BuiltinParams;
using BuiltinFxMath::feedbackGuard;
using BuiltinFxMath::finiteOr0;

// Band-passes the input and drives it through tanh, with less drive the louder the input is.
// processBlock works out the filter and drive values once per block; for each sample it first
// steps level from the louder channel, then filters and shapes each channel with the same
// reduction, so the stereo balance of the drive holds. The filter memories and level run on across
// blocks, and are checked at the end of each so that a bad value does not last.
BuiltinOverdriveProcessor::BuiltinOverdriveProcessor()
    : BuiltinFxBase ("Overdrive"),
      drive (addFloat (*this, "drive", "Drive", 0.0f, 1.0f, 0.01f, 1.0f, 0.4f)),
      tone (addFloat (*this, "tone", "Tone", 0.0f, 1.0f, 0.01f, 1.0f, 0.6f)),
      dynamics (addFloat (*this, "dynamics", "Dynamics", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      mix (addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f)),
      filterFreq (addFloat (*this, "filterFreq", "Filter Freq", 80.0f, 8000.0f, 1.0f, 0.4f, 800.0f)),
      filterWidth (addFloat (*this, "filterWidth", "Filter Width", 0.25f, 16.0f, 0.01f, 0.4f, 4.0f))
{
}

void BuiltinOverdriveProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
    reset();
}

void BuiltinOverdriveProcessor::reset()
{
    band[0].reset();
    band[1].reset();
    level = 0.0f;
}

void BuiltinOverdriveProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return;
    orvantix::platform::ScopedFlushToZero flushToZero;

    // Tone moves the centre from half to one and a half times the set frequency, 800 Hz at tone
    // 0.6 becoming 880 Hz. The limits matter at the ends, where 8000 Hz would otherwise reach
    // 12000 Hz.
    const float fc = juce::jlimit (80.0f, 8000.0f, get (filterFreq) * (0.5f + get (tone)));
    const float g = BuiltinSvf::gainFor (fc, (float) sampleRate);
    const float width = get (filterWidth);
    const float k = width < 0.2f ? 5.0f : 1.0f / std::min (width, 20.0f);
    const float D = BuiltinSvf::denominatorFor (g, k);
    // Ranges from 1 to 31, and is 13 at the default drive of 0.4.
    const float G = 1.0f + 30.0f * get (drive);
    const float amount = 4.0f * get (dynamics);
    const auto wet = BuiltinDryWet::of (get (mix));

    BuiltinStereoFrames frames (buffer);
    for (int i = 0; i < numSamples; ++i)
    {
        const float inL = frames.inLeft (i), inR = frames.inRight (i);
        // The filters and the follower keep memory, so they get the cleaned samples. The dry side
        // of the mix is still handed the input as it came.
        const float xL = finiteOr0 (inL), xR = finiteOr0 (inR);
        // One follower for both channels, with fixed coefficients whatever the rate.
        onePoleStep (level, std::max (std::abs (xL), std::abs (xR)), 0.99f);
        // level is not negative, so this stays between 0 and 1 and can only lower the drive.
        // Dynamics 0.5 and a level of 0.5 give 1 / (1 + 2 * 0.5) = 0.5, which halves G.
        const float reduction = 1.0f / (1.0f + amount * level);

        const float bL = feedbackGuard (band[0].tick<true> (xL, g, D).bandPass);
        frames.writeLeft (i, wet (inL, std::tanh (G * bL * reduction)));
        if (frames.stereo())
        {
            const float bR = feedbackGuard (band[1].tick<true> (xR, g, D).bandPass);
            frames.writeRight (i, wet (inR, std::tanh (G * bR * reduction)));
        }
    }
    band[0].recover();
    band[1].recover();
    BuiltinFxMath::resetIfNonFinite (level);
    buffer.setNotClear();
}
