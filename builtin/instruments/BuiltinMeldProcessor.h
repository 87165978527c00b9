#pragma once
// Meld: engine A (sine or saw) blended with engine B (triangle a little above, or square a
// little below) into a one-pole low-pass, under the fixed smooth envelope. processBlock runs on
// the audio thread; everything else on the message thread.

#include "builtin/instruments/BuiltinPolyInstrument.h"

class BuiltinMeldProcessor : public BuiltinPolyInstrument
{
public:
    BuiltinMeldProcessor();

    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    juce::AudioParameterFloat* engineA;
    juce::AudioParameterFloat* engineB;
    juce::AudioParameterFloat* blend;
    juce::AudioParameterFloat* cutoff;
    juce::AudioParameterFloat* volume;
};
