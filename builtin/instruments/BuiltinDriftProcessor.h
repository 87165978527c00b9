#pragma once
// Drift: one oscillator switching between sine, triangle and saw, with a slow pitch wobble shared
// by every voice and a sine just above the octave, into a one-pole low-pass, under the fixed
// smooth envelope. processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/instruments/BuiltinPolyInstrument.h"

class BuiltinDriftProcessor : public BuiltinPolyInstrument
{
public:
    BuiltinDriftProcessor();

    /** Every voice idle and the shared wobble back at its start (prepareToPlay runs this too). */
    void reset() override;

    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    juce::AudioParameterFloat* shape;
    juce::AudioParameterFloat* drift;
    juce::AudioParameterFloat* cutoff;
    juce::AudioParameterFloat* strength;
    juce::AudioParameterFloat* volume;

    float modulationPhase = 0.0f; // the 0.2 Hz wobble, in cycles, shared by all voices
};
