#pragma once
// Collision: three fixed sine modes (1, 2.76 and 5.4 times the note) struck by a soft, medium or
// hard mallet, under a decay envelope. Note-offs change nothing. processBlock runs on the audio
// thread; everything else on the message thread.

#include "builtin/instruments/BuiltinPolyInstrument.h"

class BuiltinCollisionProcessor : public BuiltinPolyInstrument
{
public:
    BuiltinCollisionProcessor();

    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    juce::AudioParameterChoice* mallet;
    juce::AudioParameterFloat* brightness;
    juce::AudioParameterFloat* decay;
    juce::AudioParameterFloat* volume;
};
