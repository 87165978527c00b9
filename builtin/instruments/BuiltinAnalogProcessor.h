#pragma once
// Analog: two PolyBLEP oscillators (saw or square, the second detuned) into a one-pole low-pass
// with feedback, under an attack-release envelope. processBlock runs on the audio thread;
// everything else on the message thread.

#include "builtin/instruments/BuiltinPolyInstrument.h"

class BuiltinAnalogProcessor : public BuiltinPolyInstrument
{
public:
    BuiltinAnalogProcessor();

    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    juce::AudioParameterFloat* osc1;
    juce::AudioParameterFloat* osc2;
    juce::AudioParameterFloat* detune;
    juce::AudioParameterFloat* cutoff;
    juce::AudioParameterFloat* reso;
    juce::AudioParameterFloat* attack;
    juce::AudioParameterFloat* release;
    juce::AudioParameterFloat* volume;
};
