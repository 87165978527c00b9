#pragma once
// Wavetable: one oscillator morphing from sine through triangle and saw to square, a tanh
// waveshaper, then a one-pole low-pass, under the fixed smooth envelope. processBlock runs on
// the audio thread; everything else on the message thread.

#include "builtin/instruments/BuiltinPolyInstrument.h"

class BuiltinWavetableProcessor : public BuiltinPolyInstrument
{
public:
    BuiltinWavetableProcessor();

    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    juce::AudioParameterFloat* position;
    juce::AudioParameterFloat* warp;
    juce::AudioParameterFloat* cutoff;
    juce::AudioParameterFloat* volume;
};
