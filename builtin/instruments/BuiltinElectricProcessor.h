#pragma once
// Electric: a struck electric-piano voice, a sine modulated at a high ratio plus an octave
// partial, under a decay that a note-off does not cut short. processBlock runs on the audio
// thread; everything else on the message thread.

#include "builtin/instruments/BuiltinPolyInstrument.h"

class BuiltinElectricProcessor : public BuiltinPolyInstrument
{
public:
    BuiltinElectricProcessor();

    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    juce::AudioParameterFloat* mallet;
    juce::AudioParameterFloat* tine;
    juce::AudioParameterFloat* tone;
    juce::AudioParameterFloat* decay;
    juce::AudioParameterFloat* volume;
};
