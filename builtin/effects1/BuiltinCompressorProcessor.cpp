// Audio thread: processBlock and what it calls; message thread: construction, prepare, release, state.
#include "builtin/effects1/BuiltinCompressorProcessor.h"
#include "builtin/common/BuiltinDryWet.h"
#include "hosting/BuiltinState.h"

#include <limits>

using namespace BuiltinParams;

BuiltinCompressorProcessor::BuiltinCompressorProcessor()
    : BuiltinFxBase ("Compressor", sidechainBuses())
{
    // Declaration order is the saved order; the handles are kept in the order the block reads them.
    threshold = addFloat (*this, "threshold", "Threshold", -60.0f, 0.0f, 0.1f, 1.0f, -18.0f);
    ratio = addFloat (*this, "ratio", "Ratio", 1.0f, 20.0f, 0.1f, 0.5f, 4.0f);
    attack = addFloat (*this, "attack", "Attack", 0.1f, 100.0f, 0.1f, 0.4f, 5.0f);
    release = addFloat (*this, "release", "Release", 10.0f, 1000.0f, 1.0f, 0.4f, 100.0f);
    knee = addFloat (*this, "knee", "Knee", 0.0f, 24.0f, 0.1f, 1.0f, 6.0f);
    mode = addChoice (*this, "mode", "Mode", { "Peak", "RMS", "Expand" }, 0);
    dynamics.addLookahead (*this);
    autoRelease = addBool (*this, "autoRelease", "Auto Release", false);
    autoMakeup = addBool (*this, "autoMakeup", "Auto Makeup", false);
    makeup = addFloat (*this, "makeup", "Makeup", 0.0f, 24.0f, 0.1f, 1.0f, 0.0f);
    mix = addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f);
    dynamics.addSidechainParameters (*this);
}

bool BuiltinCompressorProcessor::isBusesLayoutSupported (const BusesLayout& layout) const
{
    return sidechainLayoutOk (layout);
}

void BuiltinCompressorProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    dynamics.prepare (sampleRate);
    setLatencyRate (sampleRate);
    reset();
}

void BuiltinCompressorProcessor::reset()
{
    envelope = meanSquare = 0.0f;
    dynamics.reset();
}

void BuiltinCompressorProcessor::releaseResources()
{
    setLatencyRate (0.0);
    dynamics.release();
}

BuiltinCompressorProcessor::GainLaw BuiltinCompressorProcessor::GainLaw::at (float T, float r, float W, int m) noexcept
{
    // The law is 0 dB up to T − W/2 with a knee (up to T + W/2 without one, up to T when
    // expanding) and continuous there, so testing the linear level first changes nothing.
    const bool soft = m != 2 && W > 0.001f;
    const float onsetDb = m == 2 ? T : (soft ? T - W * 0.5f : T + W * 0.5f);
    const float onset = BuiltinFxMath::dbToGain (T) > 1e-9f ? std::max (BuiltinFxMath::dbToGain (onsetDb), 1e-9f)
                                                           : std::numeric_limits<float>::infinity();
    const float slope = 1.0f - 1.0f / r;
    return { T, r, W, m, onset, slope, soft ? slope / (2.0f * W) : 0.0f };
}

float BuiltinCompressorProcessor::gainComputerDb (float e, float T, float r, float W, int m) noexcept
{
    const auto law = GainLaw::at (T, r, W, m);
    return e > law.onset ? law.gainDb (e) : 0.0f;
}

void BuiltinCompressorProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    if (buffer.getNumSamples() < 1)
        return;

    const float r = std::max (get (ratio), 1.0f);
    const float T = get (threshold), W = get (knee);
    const int m = index (mode);
    const float releaseMs = on (autoRelease) ? juce::jlimit (20.0f, 400.0f, 80.0f + 200.0f * envelope) : get (release);
    const float ka = BuiltinFxMath::followerCoefficient (get (attack), sampleRate);
    const float kr = BuiltinFxMath::followerCoefficient (releaseMs, sampleRate);
    const float makeupDb = on (autoMakeup) && m != 2 ? juce::jlimit (0.0f, 24.0f, (1.0f - 1.0f / r) * T * -0.35f)
                                                     : get (makeup);
    const float M = BuiltinFxMath::dbToGain (makeupDb);
    const auto wet = BuiltinDryWet::of (get (mix));

    const auto law = GainLaw::at (T, r, W, m);

    // The follower runs sample after sample (its state in locals, which stay in registers); the
    // gains of a run then follow from its envelope values with nothing carried from one sample to
    // the next, so they are taken in a loop of their own.
    float e = envelope, ms = meanSquare;
    dynamics.processRuns (*this, buffer, sampleRate, [&] (const float* level, float* l, float* rr, int n) {
        float gain[BuiltinSidechainDynamics::runLength];
        for (int k = 0; k < n; ++k)
        {
            float v = level[k];
            if (m == 1)
            {
                ms = 0.98f * ms + 0.02f * v * v;
                v = std::sqrt (std::max (ms, 0.0f));
            }
            gain[k] = followEnvelope (e, v, ka, kr);
        }
        for (int k = 0; k < n; ++k)
            gain[k] = M * law.gain (gain[k]);
        for (int k = 0; k < n; ++k)
        {
            l[k] = wet (l[k], l[k] * gain[k]);
            rr[k] = wet (rr[k], rr[k] * gain[k]);
        }
    });
    envelope = e;
    meanSquare = ms;
    // An over-range level can overflow the detector (v² in RMS mode): it starts again from 0.
    if (BuiltinFxMath::resetIfNonFinite (envelope) | BuiltinFxMath::resetIfNonFinite (meanSquare))
        envelope = meanSquare = 0.0f;
}
