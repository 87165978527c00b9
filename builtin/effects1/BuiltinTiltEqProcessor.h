#pragma once
// Tilt equaliser: one one-pole split around a pivot, lows and highs tilted in opposite directions.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"

class BuiltinTiltEqProcessor : public BuiltinFxBase
{
public:
    BuiltinTiltEqProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears every tail and state as prepareToPlay does, without allocating (renders and
        transport jumps call it); not during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    juce::AudioParameterFloat* tilt;
    juce::AudioParameterFloat* pivot;
    juce::AudioParameterFloat* output;
    float lowState[2] {}, coefficient[2] {};
};
