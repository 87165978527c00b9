#pragma once
// Density: a normalised tanh drive on every channel, with dry/wet and output gain.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"

class BuiltinDensityProcessor : public BuiltinFxBase
{
public:
    BuiltinDensityProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears every tail and state as prepareToPlay does, without allocating (renders and
        transport jumps call it); not during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    juce::AudioParameterFloat* drive;
    juce::AudioParameterFloat* dryWet;
    juce::AudioParameterFloat* output;
};
