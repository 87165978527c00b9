#pragma once
// Gate with hold, hysteresis ("Return"), floor, flip, look-ahead and a sidechain detector.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinSidechainDynamics.h"
#include "hosting/BuiltinFxBase.h"
#include "hosting/BuiltinLatencyReport.h"

class BuiltinGateProcessor : public BuiltinFxBase, public BuiltinLatencyReport
{
public:
    BuiltinGateProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears every tail and state as prepareToPlay does, without allocating (renders and
        transport jumps call it); not during processBlock. */
    void reset() override;
    void releaseResources() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    bool isBusesLayoutSupported (const BusesLayout& layout) const override;
    /** The look-ahead in samples (0 for "0 ms" and while unprepared), the delay of the main signal
        and so of the output. Side listen is an audition of the undelayed detector signal: the
        report stays the look-ahead's, so switching it does not restart the engine's
        compensation. Any thread, no locks. */
    int latencyForSettings() const noexcept override { return dynamics.lookaheadSamples (preparedRate()); }

private:
    juce::AudioParameterFloat* threshold;
    juce::AudioParameterFloat* attack;
    juce::AudioParameterFloat* hold;
    juce::AudioParameterFloat* release;
    juce::AudioParameterFloat* floorDb;
    juce::AudioParameterFloat* returnDb;
    juce::AudioParameterBool* flip;
    BuiltinSidechainDynamics dynamics;

    float envelope = 0.0f;
    float gateGain = 1.0f;
    float holdCounter = 0.0f;
};
