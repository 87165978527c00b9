#pragma once
// Eight cascaded cookbook bands; the outer bands can also be shelves or cuts.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinFxBiquad.h"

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
    /** Sets the sections of every band whose parameters moved since they were last set;
        allocation-free. */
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
    /** What a band's sections were last set from; `set` false until they first are. */
    struct BandSettings
    {
        bool set = false, flat = false;
        int type = 0;
        float gainDb = 0.0f, freq = 0.0f, q = 0.0f;
        bool operator== (const BandSettings& o) const noexcept
        {
            return set == o.set && flat == o.flat && type == o.type && gainDb == o.gainDb && freq == o.freq && q == o.q;
        }
    };
    BandSettings applied[8];
    BuiltinFxBiquad sections[2][8];
    bool flatBand[8] {};
};
