// Audio thread: processBlock and what it calls; message thread: construction, prepare, release,
// state.
#include "builtin/effects2/BuiltinShifterProcessor.h"
#include "builtin/common/BuiltinDryWet.h"
#include "builtin/common/BuiltinStereoFrames.h"
#include "builtin/common/BuiltinLfo.h"
#include "builtin/common/BuiltinParams.h"

using namespace BuiltinParams;
using BuiltinFxMath::twoPiF;

namespace
{
/** A phase in cycles brought back into 0..1 after a step of less than one cycle either way. */
inline float wrapOnce (float phase) noexcept
{
    if (phase >= 1.0f)
        return phase - 1.0f;
    return phase < 0.0f ? phase + 1.0f : phase;
}

/** "Pitch" mode for one channel: two reads from the history, half a window apart, whose delay
    glides by 1 − step samples per sample (a read moving at `step` times the write speed plays
    the history at that ratio) and jumps back by one window when it leaves it. Each read is
    weighted by a sin² window of its place in the window, so it is silent where it jumps and the
    two weights sum to 1. At a ratio of 1 the reads hold still: the first silent, the second a
    plain delay of half a window. */
inline float pitchRead (const BuiltinDelayLine& history, float& phase, float step, float window) noexcept
{
    phase = BuiltinLfo::fraction (phase + (1.0f - step) / window);
    const float other = wrapOnce (phase + 0.5f);
    const float s = std::sin (BuiltinFxMath::piF * phase);
    const float weight = s * s;
    return weight * history.read (1.0f + phase * window) + (1.0f - weight) * history.read (1.0f + other * window);
}
} // namespace

BuiltinShifterProcessor::BuiltinShifterProcessor()
    : BuiltinFxBase ("Shifter"),
      mode (addChoice (*this, "mode", "Mode", { "Pitch", "Freq", "Ring" }, 0)),
      coarse (addFloat (*this, "coarse", "Coarse", -24.0f, 24.0f, 1.0f, 1.0f, 0.0f)),
      fine (addFloat (*this, "fine", "Fine", -100.0f, 100.0f, 1.0f, 1.0f, 0.0f)),
      wide (addFloat (*this, "wide", "Wide", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      window (addFloat (*this, "window", "Window", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      delayOn (addBool (*this, "delayOn", "Delay On", false)),
      delayTime (addFloat (*this, "delayTime", "Delay Time", 1.0f, 500.0f, 0.1f, 0.4f, 80.0f)),
      delayFeedback (addFloat (*this, "delayFeedback", "Delay Feedback", 0.0f, 0.95f, 0.01f, 1.0f, 0.3f)),
      lfoRate (addFloat (*this, "lfoRate", "LFO Rate", 0.01f, 20.0f, 0.01f, 0.35f, 1.0f)),
      lfoAmount (addFloat (*this, "lfoAmount", "LFO Amount", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      drive (addFloat (*this, "drive", "Drive", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      mix (addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f))
{
}

void BuiltinShifterProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
    historyL.prepare (historyLength (sampleRate));
    historyR.prepare (historyLength (sampleRate));
    reset();
}

void BuiltinShifterProcessor::reset()
{
    historyL.clear();
    historyR.clear();
    windowPhase[0] = windowPhase[1] = 0.0f;
    lfoPhase.reset();
    oscPhase = 0.0f;
}

void BuiltinShifterProcessor::releaseResources()
{
    historyL.release();
    historyR.release();
}

void BuiltinShifterProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1 || historyL.empty())
        return;

    const float sr = (float) sampleRate;
    const int m = index (mode);
    const float st = get (coarse) + get (fine) / 100.0f;
    const float ratio = std::exp2 (st / 12.0f);
    const float wideValue = get (wide);
    // Reads are taken before the current sample is written, so a delay of d reaches d samples back.
    const float maxDelay = (float) (historyL.size() - 2);
    const float delaySamples = get (delayTime) * 0.001f * sr;
    const float delayLeft = juce::jlimit (1.0f, maxDelay, delaySamples);
    const float delayRight = juce::jlimit (1.0f, maxDelay, (1.0f + 0.1f * wideValue) * delaySamples);
    const bool delayed = on (delayOn);
    const float feedback = get (delayFeedback);
    const float G = 1.0f + 8.0f * get (drive);
    const float lfoStep = get (lfoRate) / sr;
    const float lfoDepth = get (lfoAmount);
    const float W = (float) ((0.01 + 0.04 * (0.5 + 0.5 * get (window))) * sampleRate);
    const float windowLeft = std::min (W, maxDelay - 1.0f);
    const float windowRight = std::min ((1.0f + 0.15f * wideValue) * W, maxDelay - 1.0f);
    const float freqStep = 20.0f * st / sr, ringStep = 25.0f * st / sr;
    const auto wet = BuiltinDryWet::of (get (mix));

    BuiltinStereoFrames frames (buffer);
    for (int i = 0; i < numSamples; ++i)
    {
        const float inL = frames.inLeft (i), inR = frames.inRight (i);
        const float xL = BuiltinFxMath::finiteOr0 (inL), xR = BuiltinFxMath::finiteOr0 (inR);
        const float lfo = lfoDepth * BuiltinLfo::sine (lfoPhase.advance (lfoStep));

        float yL, yR;
        if (m == 1)
        {
            oscPhase = wrapOnce (oscPhase + freqStep * (1.0f + lfo));
            const float c = std::cos (twoPiF * oscPhase);
            yL = xL * c;
            yR = xR * c;
        }
        else if (m == 2)
        {
            oscPhase = wrapOnce (oscPhase + ringStep);
            const float phi = twoPiF * oscPhase;
            const float c = std::cos (phi), s = std::sin (phi);
            yL = std::tanh (G * (xL * c - wideValue * xR * s));
            yR = std::tanh (G * (xR * c + wideValue * xL * s));
        }
        else
        {
            yL = pitchRead (historyL, windowPhase[0], ratio * (1.0f + 0.1f * lfo), windowLeft);
            yR = pitchRead (historyR, windowPhase[1], ratio * (1.0f + 0.15f * wideValue + 0.1f * lfo), windowRight);
        }

        if (delayed)
        {
            // The histories hold the dry input: this blends in a delayed copy, nothing is fed back.
            yL = (1.0f - feedback) * yL + feedback * historyL.read (delayLeft);
            yR = (1.0f - feedback) * yR + feedback * historyR.read (delayRight);
        }
        historyL.write (xL);
        historyR.write (xR);

        frames.write (i, wet (inL, yL), wet (inR, yR));
    }
    buffer.setNotClear();
}
