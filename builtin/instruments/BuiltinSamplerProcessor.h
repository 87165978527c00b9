#pragma once
// Sampler: two saws detuned apart under an attack-release envelope (it plays no sample data).
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/instruments/BuiltinVoicePool.h"
#include "hosting/BuiltinFxBase.h"

class BuiltinSamplerProcessor : public BuiltinInstrumentBase
{
public:
    BuiltinSamplerProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Every voice idle at once, without a release. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    const BuiltinVoicePool& voicePool() const noexcept { return voices; }

private:
    juce::AudioParameterFloat* attack;
    juce::AudioParameterFloat* release;
    juce::AudioParameterFloat* detune;
    juce::AudioParameterFloat* volume;

    BuiltinVoicePool voices;
};
