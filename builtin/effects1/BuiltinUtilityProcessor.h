#pragma once
// Channel utility: gain, constant-power pan, width with mono bass, mono sum, polarity.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"

class BuiltinUtilityProcessor : public BuiltinFxBase
{
public:
    BuiltinUtilityProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears every tail and state as prepareToPlay does, without allocating (renders and
        transport jumps call it); not during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    juce::AudioParameterFloat* gain;
    juce::AudioParameterFloat* pan;
    juce::AudioParameterFloat* width;
    juce::AudioParameterBool* mono;
    juce::AudioParameterBool* invertL;
    juce::AudioParameterBool* invertR;
    juce::AudioParameterBool* bassMono;
    juce::AudioParameterFloat* bassMonoFreq;
    float bassState = 0.0f;
};
