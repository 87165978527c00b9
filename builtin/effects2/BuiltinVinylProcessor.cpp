// Audio thread: processBlock and what it calls; message thread: construction, prepare, state.
#include "builtin/effects2/BuiltinVinylProcessor.h"
#include "builtin/common/BuiltinDryWet.h"
#include "builtin/common/BuiltinLfo.h"
#include "builtin/common/BuiltinMidSide.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinRate.h"
#include "builtin/common/BuiltinStereoFrames.h"

using namespace BuiltinParams;

// Blends the dry input with a worn copy of itself. Each sample is scaled by a slow gain wobble
// common to both channels, bent by the chosen curve and low-passed per channel. Random clicks join
// after the filter, so it does not dull them, and the width stage then acts on clicks and signal
// alike. Parameters are read once a block. prepareToPlay has to run first, because the filter
// coefficient and the wobble step depend on its sample rate.
BuiltinVinylProcessor::BuiltinVinylProcessor()
    : BuiltinFxBase ("Vinyl Distortion"),
      tracing (addFloat (*this, "tracing", "Tracing", 0.0f, 1.0f, 0.01f, 1.0f, 0.3f)),
      pinch (addFloat (*this, "pinch", "Pinch", 0.0f, 1.0f, 0.01f, 1.0f, 0.2f)),
      crackleDensity (addFloat (*this, "crackleDensity", "Crackle Density", 0.0f, 1.0f, 0.01f, 1.0f, 0.15f)),
      crackleVol (addFloat (*this, "crackleVol", "Crackle Vol", 0.0f, 1.0f, 0.01f, 1.0f, 0.25f)),
      mode (addChoice (*this, "mode", "Mode", { "Soft", "Hard" }, 0)),
      stereo (addFloat (*this, "stereo", "Stereo", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      mix (addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f))
{
}

void BuiltinVinylProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
    reset();
}

void BuiltinVinylProcessor::reset()
{
    wobble.reset();
    tracingFilter[0].reset();
    tracingFilter[1].reset();
    random.restart();
}

void BuiltinVinylProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return;

    const float tr = get (tracing);
    // Tracing lowers the cutoff from 6000 to 2500 Hz and raises the gain into the curve from 1 to
    // 3.
    const float a = BuiltinOnePole::coefficient (6000.0f - 3500.0f * tr, sampleRate);
    const float g = 1.0f + 2.0f * tr;
    // Half a cycle a second: the gain takes two seconds per wobble, within 2 % of unity at full
    // pinch.
    const float wobbleStep = 0.5f / (float) sampleRate;
    const float depth = 0.02f * get (pinch);
    const float density = get (crackleDensity), volume = get (crackleVol);
    const bool crackle = volume > 0.001f && density > 0.001f;
    const float chance = 0.025f * density;
    const bool hard = index (mode) == 1;
    const float st = get (stereo);
    const float sideWeight = 0.3f + 0.7f * st;
    const auto wet = BuiltinDryWet::of (get (mix));

    auto curve = [hard] (float u) {
        // Hard meets the limit at an input of about 0.73: 0.5 gives 0.625, while 0.8 would give
        // 1.12 and is held at 1.
        return hard ? juce::jlimit (-1.0f, 1.0f, u * (1.0f + 0.5f * std::abs (u))) : std::tanh (u);
    };

    BuiltinStereoFrames frames (buffer);
    for (int i = 0; i < numSamples; ++i)
    {
        const float inL = frames.inLeft (i), inR = frames.inRight (i);
        const float m = 1.0f + depth * BuiltinLfo::sine (wobble.advance (wobbleStep));

        // The memories hold the traced signal; a crackle rides on top for one sample only.
        float l = tracingFilter[0].lowPass (curve (g * BuiltinFxMath::finiteOr0 (inL) * m), a);
        float r = tracingFilter[1].lowPass (curve (g * BuiltinFxMath::finiteOr0 (inR) * m), a);
        if (crackle && random.uniform() < chance)
        {
            const float c = (2.0f * random.uniform() - 1.0f) * volume * 0.5f;
            const float own = (2.0f * random.uniform() - 1.0f) * volume * 0.35f * st;
            l += c;
            // At stereo 0 both channels get the same click; at 1 the right gets only its own,
            // independent of the left's.
            r += c * (1.0f - st) + own;
        }

        const auto ms = BuiltinMidSide::encode (l, r, sideWeight);
        frames.write (i, wet (inL, ms.left()), wet (inR, ms.right()));
    }
    tracingFilter[0].recover();
    tracingFilter[1].recover();
    buffer.setNotClear();
}
