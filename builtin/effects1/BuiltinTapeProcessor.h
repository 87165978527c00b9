#pragma once
// Tape: a normalised tanh drive into a one-pole low-pass that darkens with warmth.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"

class BuiltinTapeProcessor : public BuiltinFxBase
{
public:
    BuiltinTapeProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears every tail and state as prepareToPlay does, without allocating (renders and
        transport jumps call it); not during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    juce::AudioParameterFloat* drive;
    juce::AudioParameterFloat* warmth;
    juce::AudioParameterFloat* dryWet;
    juce::AudioParameterFloat* output;
    float lowState[2] {};
    float coefficient = 0.0f;
    double rateInUse = 48000.0;

    static float coefficientFor (float warmth, double rate) noexcept;
};
