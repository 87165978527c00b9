#pragma once
// Compressor with peak, RMS and upward-expand modes, knee, look-ahead and a sidechain detector.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinSidechainDynamics.h"
#include "hosting/BuiltinFxBase.h"

class BuiltinCompressorProcessor : public BuiltinFxBase
{
public:
    BuiltinCompressorProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears every tail and state as prepareToPlay does, without allocating (renders and
        transport jumps call it); not during processBlock. */
    void reset() override;
    void releaseResources() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    bool isBusesLayoutSupported (const BusesLayout& layout) const override;

    /** Upward gain of "Expand" never exceeds this, so no setting can overflow the output. */
    static constexpr float maxExpandGainDb = 24.0f;

    /** Gain change in dB for a detector level (linear) at the given settings; pure. */
    static float gainComputerDb (float level, float thresholdDb, float ratio, float kneeDb, int mode) noexcept;

private:
    juce::AudioParameterFloat* threshold;
    juce::AudioParameterFloat* ratio;
    juce::AudioParameterFloat* attack;
    juce::AudioParameterFloat* release;
    juce::AudioParameterFloat* makeup;
    juce::AudioParameterFloat* mix;
    juce::AudioParameterFloat* knee;
    juce::AudioParameterChoice* mode;
    juce::AudioParameterBool* autoRelease;
    juce::AudioParameterBool* autoMakeup;
    BuiltinSidechainDynamics dynamics;

    float envelope = 0.0f;
    float meanSquare = 0.0f;
};
