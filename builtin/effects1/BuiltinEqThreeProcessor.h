#pragma once
// Three-band splitter with fourth-order Linkwitz-Riley crossovers and band kills.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinFxBiquad.h"

class BuiltinEqThreeProcessor : public BuiltinFxBase
{
public:
    BuiltinEqThreeProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears every tail and state as prepareToPlay does, without allocating (renders and
        transport jumps call it); not during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    /** Recomputes the crossover sections when a crossover moved; allocation-free. */
    void updateCrossovers() noexcept;

    juce::AudioParameterFloat* gainLo;
    juce::AudioParameterFloat* gainMid;
    juce::AudioParameterFloat* gainHi;
    juce::AudioParameterFloat* freqLo;
    juce::AudioParameterFloat* freqHi;
    juce::AudioParameterBool* killLo;
    juce::AudioParameterBool* killMid;
    juce::AudioParameterBool* killHi;

    // Per channel: low LP, LP; high HP, HP; mid HP, HP, LP, LP.
    BuiltinFxBiquad sections[2][8];
    float lastLo = -1.0f, lastHi = -1.0f;
};
