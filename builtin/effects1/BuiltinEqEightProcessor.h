#pragma once
// Eight cascaded cookbook bands; the outer bands can also be shelves or cuts.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBiquad.h"
#include "hosting/BuiltinFxBase.h"

class BuiltinEqEightProcessor : public BuiltinFxBase
{
public:
    BuiltinEqEightProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears every tail and state as prepareToPlay does, without allocating (renders and
        transport jumps call it); not during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    /** Sets all sixteen sections from the parameters; allocation-free. */
    void updateCoeffs() noexcept;

    struct Band
    {
        juce::AudioParameterBool* on = nullptr;
        juce::AudioParameterFloat* freq = nullptr;
        juce::AudioParameterFloat* gain = nullptr;
        juce::AudioParameterFloat* q = nullptr;
        juce::AudioParameterChoice* type = nullptr; // bands 1 and 8 only
    };
    Band bands[8];
    BuiltinFxBiquad sections[2][8];
    bool flatBand[8] {};
};
