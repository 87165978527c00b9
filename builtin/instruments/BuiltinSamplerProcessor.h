#pragma once
// Sampler: two saws detuned apart under an attack-release envelope (it plays no sample data).
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/instruments/BuiltinPolyInstrument.h"

class BuiltinSamplerProcessor : public BuiltinPolyInstrument
{
public:
    BuiltinSamplerProcessor();

    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    juce::AudioParameterFloat* attack;
    juce::AudioParameterFloat* release;
    juce::AudioParameterFloat* detune;
    juce::AudioParameterFloat* volume;
};
