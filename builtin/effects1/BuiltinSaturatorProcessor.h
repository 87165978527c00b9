#pragma once
// Saturator: eight shaping curves, a colour band boosted before and cut after the curve, post clip.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"

class BuiltinSaturatorProcessor : public BuiltinFxBase
{
public:
    BuiltinSaturatorProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears every tail and state as prepareToPlay does, without allocating (renders and
        transport jumps call it); not during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    /** The curve of one type index at a driven input v; pure, audio-thread safe. */
    static float shape (int typeIndex, float v) noexcept;

private:
    juce::AudioParameterFloat* drive;
    juce::AudioParameterChoice* type;
    juce::AudioParameterFloat* output;
    juce::AudioParameterFloat* mix;
    juce::AudioParameterBool* colorOn;
    juce::AudioParameterFloat* color;
    juce::AudioParameterFloat* colorFreq;
    juce::AudioParameterFloat* colorWidth;
    juce::AudioParameterChoice* postClip;
    float lowState[2] {}, bandState[2] {};
};
