#pragma once
// Bus compressor with a fixed gain law, a seven-step attack table, programme-dependent release,
// a range floor, make-up, soft clip and a sidechain detector.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinSidechainDynamics.h"

class BuiltinGlueCompressorProcessor : public BuiltinFxBase
{
public:
    BuiltinGlueCompressorProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears the envelope and the detector filters as prepareToPlay does, without allocating;
        not during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    bool isBusesLayoutSupported (const BusesLayout& layout) const override;

    /** Attack times in milliseconds, by the index of the "attack" choice. */
    static constexpr float kAtkMs[7] = { 0.01f, 0.1f, 0.3f, 1.0f, 3.0f, 10.0f, 30.0f };

private:
    juce::AudioParameterFloat* threshold;
    juce::AudioParameterFloat* range;
    juce::AudioParameterChoice* attack;
    juce::AudioParameterFloat* release;
    juce::AudioParameterFloat* makeup;
    juce::AudioParameterFloat* mix;
    juce::AudioParameterBool* softClip;
    juce::AudioParameterBool* autoRelease;
    BuiltinSidechainDynamics dynamics;

    float envelope = 0.0f;
};
