// Audio thread: processBlock and what it calls; message thread: construction, prepare, release, state.
#include "builtin/effects1/BuiltinLimiterProcessor.h"
#include "builtin/common/BuiltinOnePole.h"
#include "builtin/common/BuiltinParams.h"

using namespace BuiltinParams;

// Applies the makeup gain, delays the signal and multiplies it by the lowest gain found over the
// delay, so that reduction is in place before a peak comes out. For each sample the detector
// derives a target gain per channel, the link blends the two, and the running gains drop at once
// or release slowly. The ring and both window minima share one size set in prepareToPlay, and
// processBlock takes its delay from latencyForSettings, so the reported and the real delay agree.
BuiltinLimiterProcessor::BuiltinLimiterProcessor()
    : BuiltinFxBase ("Limiter"),
      ceiling (addFloat (*this, "ceiling", "Ceiling", -12.0f, 0.0f, 0.1f, 1.0f, -0.3f)),
      release (addFloat (*this, "release", "Release", 10.0f, 1000.0f, 1.0f, 0.4f, 100.0f)),
      makeup (addFloat (*this, "makeup", "Gain", 0.0f, 24.0f, 0.1f, 1.0f, 0.0f)),
      link (addFloat (*this, "link", "Link", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f)),
      lookahead (addChoice (*this, "lookahead", "Lookahead", { "1.5 ms", "3 ms", "6 ms" }, 1)),
      autoRelease (addBool (*this, "autoRelease", "Auto Release", false)),
      softClip (addBool (*this, "softClip", "Soft Clip", false)),
      truePeak (addBool (*this, "truePeak", "True Peak", true))
{
}

void BuiltinLimiterProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate;
    ringSize = ringSizeAt (sampleRate);
    ring.prepare (ringSize);
    heldL.prepare (ringSize);
    heldR.prepare (ringSize);
    setLatencyRate (sampleRate);
    reset();
}

void BuiltinLimiterProcessor::reset()
{
    gainL = gainR = 1.0f;
    previousL = previousR = 0.0f;
    ring.clear();
    heldL.clear();
    heldR.clear();
}

void BuiltinLimiterProcessor::releaseResources()
{
    setLatencyRate (0.0);
    ring.release();
}

int BuiltinLimiterProcessor::ringSizeAt (double rate) noexcept
{
    // At 48000 Hz this is 384 + 8 = 392 samples, more than the longest look-ahead of 6 ms (288)
    // needs.
    return (int) std::ceil (0.008 * rate) + 8;
}

int BuiltinLimiterProcessor::latencyForSettings() const noexcept
{
    // Worked out from the prepared rate alone, so that the message thread may ask while a block runs.
    const double rate = preparedRate();
    // Written as a negated comparison so that a NaN rate also yields 0.
    if (! (rate > 0.0))
        return 0;
    const int la = index (lookahead);
    const float seconds = la == 0 ? 0.0015f : (la == 1 ? 0.003f : 0.006f);
    // The cast truncates: 3 ms at 44100 Hz is 132.3, so 132 samples. The clamp below keeps the
    // delay shorter than the ring.
    const int D = (int) (seconds * (float) rate);
    return juce::jlimit (1, std::max (1, ringSizeAt (rate) - 1), D);
}

void BuiltinLimiterProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1)
        return;

    using BuiltinFxMath::dbToGain;
    const float c = dbToGain (get (ceiling));
    // Auto release follows the deeper of the two reductions left by the previous block: no
    // reduction gives 50 ms, a gain of 0.5 gives 175 ms, and the limit is 300 ms. It holds for the
    // whole block.
    const float releaseMs = on (autoRelease)
                                ? juce::jlimit (20.0f, 300.0f, 50.0f + 250.0f * (1.0f - std::min (gainL, gainR)))
                                : get (release);
    const float kr = BuiltinFxMath::followerCoefficient (releaseMs, sampleRate);
    const float m = dbToGain (get (makeup));
    const float lambda = get (link);
    const int D = latencyForSettings();
    const int window = D + 1; // an emptied ring delays nothing: D is 0 and the window one sample
    const float E = std::max (c, 1e-6f);
    const bool tp = on (truePeak), soft = on (softClip);

    float* left = buffer.getWritePointer (0);
    float* right = buffer.getNumChannels() >= 2 ? buffer.getWritePointer (1) : nullptr;

    auto clip = [E] (float y) {
        const float a = std::abs (y);
        // Up to 90 % of the ceiling the clip is transparent. Above that, tanh bends the rest,
        // starting from exactly 0.9 E so there is no jump; u stops at 1, where tanh is about 0.76,
        // so the output cannot pass about 0.976 E.
        if (a <= 0.9f * E)
            return y;
        const float u = juce::jlimit (0.0f, 1.0f, (a - 0.9f * E) / (0.1f * E + 1e-6f));
        return std::copysign (E * (0.9f + 0.1f * std::tanh (u)), y);
    };

    for (int i = 0; i < numSamples; ++i)
    {
        // Makeup comes before the detector, so raising it pushes the signal into the ceiling
        // rather than past it. A mono buffer feeds its one channel to both sides.
        float dL = m * left[i];
        float dR = m * (right != nullptr ? right[i] : left[i]);
        // The detector reads a non-finite sample as silence, so one bad sample cannot pull the
        // gain to 0; the sample itself leaves the ring as 0.
        const float xL = BuiltinFxMath::finiteOr0 (dL), xR = BuiltinFxMath::finiteOr0 (dR);
        // From here dL and dR hold the samples from D samples ago, while xL and xR remain the
        // present ones for the detector.
        ring.process (dL, dR, D);

        float levelL = std::abs (xL), levelR = std::abs (xR);
        if (tp)
        {
            levelL = std::max (levelL, std::abs ((xL + previousL) * 0.5f));
            levelR = std::max (levelR, std::abs ((xR + previousR) * 0.5f));
        }
        previousL = xL;
        previousR = xR;

        const float tL = levelL > c && levelL > 1e-9f ? c / levelL : 1.0f;
        const float tR = levelR > c && levelR > 1e-9f ? c / levelR : 1.0f;
        // At link 1 both channels take the lower target, at 0 each keeps its own. Targets 0.5 and
        // 1 at link 0.5 give 0.5 and 0.75. Linking can only lower a channel's target, so neither
        // is limited less than its own level asks.
        const float mu = lambda * std::min (tL, tR);
        const float targetL = (1.0f - lambda) * tL + mu;
        const float targetR = (1.0f - lambda) * tR + mu;

        // A gain above its target falls to it at once; below, it releases towards it.
        if (gainL > targetL)
            gainL = targetL;
        else
            onePoleStep (gainL, targetL, kr);
        if (gainR > targetR)
            gainR = targetR;
        else
            onePoleStep (gainR, targetR, kr);

        // The gain must be pushed after its update above: the window of D + 1 samples spans the
        // gain from a sample's entry through to its exit, both included.
        float yL = dL * heldL.push (gainL, window);
        float yR = dR * heldR.push (gainR, window);
        if (soft)
        {
            yL = clip (yL);
            yR = clip (yR);
        }

        left[i] = yL;
        if (right != nullptr)
            right[i] = yR;
    }
    buffer.setNotClear();
}
