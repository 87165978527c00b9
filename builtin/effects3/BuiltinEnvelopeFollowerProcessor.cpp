// Audio thread: processBlock; message thread: construction, prepare, state.
#include "builtin/effects3/BuiltinEnvelopeFollowerProcessor.h"
#include "builtin/common/BuiltinDryWet.h"
#include "builtin/common/BuiltinOnePole.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinRate.h"
#include "builtin/common/BuiltinStereoFrames.h"

using namespace BuiltinParams;

// Follows the input's level with one envelope shared by both channels and uses it, sample by
// sample, to set a gain and, when the filter control is up, a low-pass cutoff. The processed
// signal is then mixed with the dry input. The envelope and the two filter memories persist
// between blocks, and preparing clears them.
BuiltinEnvelopeFollowerProcessor::BuiltinEnvelopeFollowerProcessor()
    : BuiltinFxBase ("Envelope Follower"),
      attack (addFloat (*this, "attack", "Attack", 0.1f, 200.0f, 0.1f, 0.4f, 5.0f)),
      release (addFloat (*this, "release", "Release", 1.0f, 1000.0f, 1.0f, 0.4f, 100.0f)),
      gain (addFloat (*this, "gain", "Gain", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      filter (addFloat (*this, "filter", "Filter", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      mix (addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f))
{
}

void BuiltinEnvelopeFollowerProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
    reset();
}

void BuiltinEnvelopeFollowerProcessor::reset()
{
    envelope = 0.0f;
    filterState[0] = filterState[1] = 0.0f;
}

void BuiltinEnvelopeFollowerProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return;

    const float A = BuiltinFxMath::followerCoefficient (get (attack), sampleRate);
    const float R = BuiltinFxMath::followerCoefficient (get (release), sampleRate);
    const float depth = get (gain);
    const float opening = get (filter);
    // While the filter is bypassed its memories keep their last values, and filtering resumes from
    // those.
    const bool filtered = opening > 0.001f;
    const auto wet = BuiltinDryWet::of (get (mix));
    const float sr = (float) sampleRate;

    BuiltinStereoFrames frames (buffer);
    for (int i = 0; i < numSamples; ++i)
    {
        const float xL = frames.inLeft (i), xR = frames.inRight (i);
        const float level = frames.stereo() ? detectorLevel (xL, xR) : detectorLevel (xL, xL);
        const float e = followEnvelope (envelope, level, A, R);
        // The gain only attenuates: it reaches 1 once the envelope is at 0.5. With depth 0.5 and
        // an envelope of 0.25 it is 0.5 + 0.5 * 0.5 = 0.75.
        const float g = (1.0f - depth) + depth * juce::jlimit (0.0f, 1.0f, 2.0f * e);

        float wetL = g * xL, wetR = g * xR;
        if (filtered)
        {
            // Recomputed per sample because the cutoff moves with the envelope: opening 0.5 and
            // envelope 0.2 give 200 + 12000 * 0.6 = 7400 Hz.
            const float a = std::exp (-BuiltinFxMath::twoPiF * (200.0f + 12000.0f * ((1.0f - opening) + opening * e)) / sr);
            wetL = onePoleStep (filterState[0], BuiltinFxMath::finiteOr0 (wetL), a);
            if (frames.stereo())
                wetR = onePoleStep (filterState[1], BuiltinFxMath::finiteOr0 (wetR), a);
        }
        frames.write (i, wet (xL, wetL), wet (xR, wetR));
    }
    // Both are recursive, so a non-finite value would otherwise persist into every following
    // block.
    BuiltinFxMath::resetIfNonFinite (envelope);
    BuiltinFxMath::resetIfNonFinite (filterState);
    buffer.setNotClear();
}
