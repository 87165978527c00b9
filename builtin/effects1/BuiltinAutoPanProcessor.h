#pragma once
// LFO auto-pan or tremolo with seven waveforms, wave shaping, level-dependent depth and a split-band harmonic tremolo.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinPhasor.h"

class BuiltinAutoPanProcessor : public BuiltinFxBase
{
public:
    BuiltinAutoPanProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears every tail and state as prepareToPlay does, without allocating (renders and
        transport jumps call it); not during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    juce::AudioParameterFloat *amount, *rate;
    juce::AudioParameterChoice *shape, *mode;
    juce::AudioParameterFloat *phaseOffset, *waveShape, *attack;
    juce::AudioParameterBool *invert, *harmonic, *vintage;
    BuiltinPhasor phase;
    float envelope = 0.0f;
    float lowL = 0.0f, lowR = 0.0f;
};
