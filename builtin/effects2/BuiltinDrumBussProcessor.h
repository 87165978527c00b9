#pragma once
// Drum-group processor: trim, a fixed-curve compressor, a transient-shaped drive with three
// curves, a crunch clip blend, a damping low-pass and a level-driven "boom" resonator.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinSvf.h"

class BuiltinDrumBussProcessor : public BuiltinFxBase
{
public:
    BuiltinDrumBussProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears every follower, filter and resonator state as prepareToPlay does, without
        allocating; not during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    /** The drive curve of a "Dist Type" index: 1 Medium, 2 Hard, any other Soft; pure. */
    static float curve (float u, int type) noexcept;

private:
    juce::AudioParameterFloat *trim, *drive;
    juce::AudioParameterChoice* distType;
    juce::AudioParameterFloat *crunch, *damp, *transient, *boom, *boomFreq, *decay;
    juce::AudioParameterBool* comp;
    juce::AudioParameterFloat *mix, *output;

    float compEnvelope = 0.0f;
    float fastPeak = 0.0f, slowPeak = 0.0f;
    float dampL = 0.0f, dampR = 0.0f;
    BuiltinSvf resonator;
    float boomEnvelope = 0.0f;
};
