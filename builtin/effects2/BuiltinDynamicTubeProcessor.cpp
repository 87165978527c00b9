// Audio thread: processBlock and what it calls; message thread: construction, prepare, state.
#include "builtin/effects2/BuiltinDynamicTubeProcessor.h"
#include "builtin/common/BuiltinDryWet.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinRate.h"
#include "builtin/common/BuiltinStereoFrames.h"

using namespace BuiltinParams;
using BuiltinFxMath::finiteOr0;

namespace
{
// Saturates both sides through one of three curves, with a gain that falls as the signal gets
// louder. A single follower on the louder side sets that gain for both, so the stereo balance
// holds. Each side is offset, scaled, bent by curve, low-passed and mixed with its dry input.
// These factors multiply the drive by tube index: at full Drive the gain D is 21, 31 or 45.
constexpr float kCurveFactor[] { 1.0f, 1.5f, 2.2f };
} // namespace

BuiltinDynamicTubeProcessor::BuiltinDynamicTubeProcessor()
    : BuiltinFxBase ("Dynamic Tube"),
      tube (addChoice (*this, "tube", "Tube", { "A", "B", "C" }, 0)),
      drive (addFloat (*this, "drive", "Drive", 0.0f, 1.0f, 0.01f, 1.0f, 0.35f)),
      tone (addFloat (*this, "tone", "Tone", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      bias (addFloat (*this, "bias", "Bias", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      envelope (addFloat (*this, "envelope", "Envelope", 0.0f, 1.0f, 0.01f, 1.0f, 0.3f)),
      attack (addFloat (*this, "attack", "Attack", 0.0f, 1.0f, 0.01f, 1.0f, 0.2f)),
      release (addFloat (*this, "release", "Release", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      output (addFloat (*this, "output", "Output", -24.0f, 24.0f, 0.1f, 1.0f, 0.0f)),
      mix (addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f))
{
}

void BuiltinDynamicTubeProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
    reset();
}

void BuiltinDynamicTubeProcessor::reset()
{
    level = 0.0f;
    toneFilter[0].reset();
    toneFilter[1].reset();
}

float BuiltinDynamicTubeProcessor::curve (int tubeIndex, float v) noexcept
{
    // The linear term means this curve has no ceiling and keeps rising slowly for large v.
    if (tubeIndex == 1)
        return std::tanh (1.2f * v) + 0.08f * v;
    // The cubed term hardly matters for small v and brings the ceiling to 1.18, against 1 for the
    // plain tanh.
    if (tubeIndex == 2)
        return std::tanh (v) + 0.18f * std::tanh (v * v * v);
    return std::tanh (v);
}

void BuiltinDynamicTubeProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return;

    const int t = juce::jlimit (0, 2, index (tube));
    const float D = 1.0f + 20.0f * get (drive) * kCurveFactor[t];
    // The offset is not taken out after the curve: a bias away from 0.5 leaves DC in the wet signal.
    const float b = (get (bias) - 0.5f) * 0.4f;
    // The follower closes this fraction of its gap per sample, so larger settings react faster,
    // and a higher sample rate shortens the time for the same setting.
    const float cAttack = 0.001f + 0.08f * get (attack);
    const float cRelease = 0.002f + 0.25f * get (release);
    const float depth = 3.0f * get (envelope);
    const float aTone = BuiltinOnePole::coefficient (500.0f + 9000.0f * get (tone), sampleRate);
    const float gOut = BuiltinFxMath::dbToGain (get (output));
    const auto wet = BuiltinDryWet::of (get (mix));

    BuiltinStereoFrames frames (buffer);
    for (int i = 0; i < numSamples; ++i)
    {
        const float inL = frames.inLeft (i), inR = frames.inRight (i);
        const float xL = finiteOr0 (inL), xR = finiteOr0 (inR);
        const float peak = std::max (std::abs (xL), std::abs (xR));
        // Both cases move the same state; comparing with the old level first picks the attack or
        // the release rate.
        onePoleTowards (level, peak, peak > level ? cAttack : cRelease);
        // With D = 8, Envelope 0.3 (depth 0.9) and a level of 0.5, the gain drops to 8/1.45, about
        // 5.5.
        const float scale = D / (1.0f + depth * level);

        // The bias is added before scaling, so its push into the curve also shrinks as the level
        // rises. Each side has its own tone filter, because sharing one would mix their memories.
        frames.write (i, wet (inL, gOut * toneFilter[0].lowPass (curve (t, scale * (xL + b)), aTone)), wet (inR, gOut * toneFilter[1].lowPass (curve (t, scale * (xR + b)), aTone)));
    }
    // The follower and filters outlive the block, so a non-finite value left in them would carry
    // into the next one.
    BuiltinFxMath::resetIfNonFinite (level);
    toneFilter[0].recover();
    toneFilter[1].recover();
    buffer.setNotClear();
}
