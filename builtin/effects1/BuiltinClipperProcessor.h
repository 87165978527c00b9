#pragma once
// Clipper: memoryless hard or tanh-kneed clip with input gain, ceiling and dry/wet.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"

class BuiltinClipperProcessor : public BuiltinFxBase
{
public:
    BuiltinClipperProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears every tail and state as prepareToPlay does, without allocating (renders and
        transport jumps call it); not during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    juce::AudioParameterFloat* threshold;
    juce::AudioParameterFloat* softness;
    juce::AudioParameterFloat* ceiling;
    juce::AudioParameterFloat* input;
    juce::AudioParameterFloat* dryWet;
};
