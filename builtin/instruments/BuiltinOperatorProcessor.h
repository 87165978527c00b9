#pragma once
// Operator: a two-operator frequency-modulation voice, the modulator fed back into its own phase,
// under an attack-release envelope. processBlock runs on the audio thread; everything else on
// the message thread.

#include "builtin/instruments/BuiltinPolyInstrument.h"

class BuiltinOperatorProcessor : public BuiltinPolyInstrument
{
public:
    BuiltinOperatorProcessor();

    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    juce::AudioParameterFloat* ratio;
    juce::AudioParameterFloat* index;
    juce::AudioParameterFloat* feedback;
    juce::AudioParameterFloat* attack;
    juce::AudioParameterFloat* release;
    juce::AudioParameterFloat* volume;
};
