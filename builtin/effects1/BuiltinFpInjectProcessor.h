#pragma once
// Test device that overwrites audio with chosen non-finite or extreme float values.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"

class BuiltinFpInjectProcessor : public BuiltinFxBase
{
public:
    BuiltinFpInjectProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears every tail and state as prepareToPlay does, without allocating (renders and
        transport jumps call it); not during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    /** The bit pattern written for a mode index (Cycle excluded); pure. */
    static uint32_t patternFor (int modeIndex) noexcept;

private:
    juce::AudioParameterChoice* mode;
    juce::AudioParameterBool* fillAll;
    int32_t cycleCounter = 0;
};
