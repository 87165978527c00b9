// Audio thread: processBlock; message thread: construction, prepare, reset, state.
#include "builtin/effects2/BuiltinGlueCompressorProcessor.h"
#include "builtin/common/BuiltinDryWet.h"
#include "builtin/common/BuiltinFastMath.h"
#include "builtin/common/BuiltinRate.h"
#include "builtin/common/BuiltinState.h"

using namespace BuiltinParams;

BuiltinGlueCompressorProcessor::BuiltinGlueCompressorProcessor()
    : BuiltinFxBase ("Glue Compressor", sidechainBuses())
{
    threshold = addFloat (*this, "threshold", "Threshold", -40.0f, 0.0f, 0.1f, 1.0f, -12.0f);
    range = addFloat (*this, "range", "Range", 0.0f, 70.0f, 0.1f, 1.0f, 20.0f);
    attack = addChoice (*this, "attack", "Attack", { "0.01", "0.1", "0.3", "1", "3", "10", "30" }, 3);
    release = addFloat (*this, "release", "Release", 0.1f, 1.2f, 0.01f, 1.0f, 0.4f);
    makeup = addFloat (*this, "makeup", "Makeup", 0.0f, 20.0f, 0.1f, 1.0f, 0.0f);
    mix = addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f);
    softClip = addBool (*this, "softClip", "Soft Clip", false);
    autoRelease = addBool (*this, "autoRelease", "Auto Release", true);
    dynamics.addSidechainParameters (*this);
}

bool BuiltinGlueCompressorProcessor::isBusesLayoutSupported (const BusesLayout& layout) const
{
    return sidechainLayoutOk (layout);
}

void BuiltinGlueCompressorProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
    dynamics.prepare (sampleRate);
    reset();
}

void BuiltinGlueCompressorProcessor::reset()
{
    envelope = 0.0f;
    dynamics.reset();
}

void BuiltinGlueCompressorProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    if (buffer.getNumSamples() < 1)
        return;

    juce::ScopedNoDenormals noDenormals;
    const float sr = (float) sampleRate;
    const float attackCoeff = std::exp (-1.0f / (kAtkMs[juce::jlimit (0, 6, index (attack))] * 0.001f * sr));
    const float T = BuiltinFxMath::dbToGain (get (threshold));
    const float floorGain = BuiltinFxMath::dbToGain (-get (range));
    const float M = BuiltinFxMath::dbToGain (get (makeup));
    const float releaseSeconds = get (release);
    const bool stretch = on (autoRelease) && T > 0.000001f;
    const float fixedRelease = std::exp (-1.0f / (releaseSeconds * sr));
    const bool clip = on (softClip);
    const auto wet = BuiltinDryWet::of (get (mix));

    // Below the threshold the gain is 1 with no power taken; above it the law runs in the log
    // domain through the polynomial log2 and exp2. The stretched release coefficient
    // exp(−1/(t·sr)) is exp(−releaseStep/k), k (stretchFactor) being the stretch of the set time (0.4 to 2);
    // at the usual rates its exponent is tiny and its series is the short way there.
    const float log2T = BuiltinFastMath::log2 (T);
    const float inverseT = 1.0f / T;
    const float releaseStep = 1.0f / (releaseSeconds * sr);
    const bool smallSteps = releaseStep / 0.4f <= 1.0f / 64.0f;

    // The follower runs sample after sample (in a local, which stays in a register); the gains
    // of a run then follow from its envelope values with nothing carried from one sample to the
    // next, so they are taken in a loop of their own that runs side by side.
    float e = envelope;
    dynamics.processRuns (*this, buffer, sampleRate, [&] (const float* level, float* l, float* r, int n) {
        float gain[BuiltinSidechainDynamics::runLength];
        for (int k = 0; k < n; ++k)
        {
            const float d = level[k];
            if (d > e)
            {
                onePoleStep (e, d, attackCoeff);
            }
            else
            {
                // Auto release: 0.4 of the set time below the threshold, up to twice it when the
                // envelope stands a whole threshold's level above.
                float c = fixedRelease;
                if (stretch)
                {
                    const float over = e * inverseT - 1.0f;
                    const float stretchFactor = over < 0.0f ? 0.4f : 0.4f + 1.6f * std::min (over, 1.0f);
                    const float y = releaseStep / stretchFactor;
                    c = smallSteps ? BuiltinFastMath::expOfSmall (-y) : BuiltinFastMath::exp (-y);
                }
                onePoleStep (e, d, c);
            }
            gain[k] = e;
        }
        // (E/T)^-0.35
        for (int k = 0; k < n; ++k)
            gain[k] = gain[k] > T ? std::max (BuiltinFastMath::exp2 (-0.35f * (BuiltinFastMath::log2 (gain[k]) - log2T)), floorGain) : 1.0f;
        for (int k = 0; k < n; ++k)
        {
            float yl = l[k] * M * gain[k], yr = r[k] * M * gain[k];
            if (clip)
            {
                yl = std::tanh (1.2f * yl);
                yr = std::tanh (1.2f * yr);
            }
            l[k] = wet (l[k], yl);
            r[k] = wet (r[k], yr);
        }
    });
    envelope = e;
    BuiltinFxMath::resetIfNonFinite (envelope);
}
