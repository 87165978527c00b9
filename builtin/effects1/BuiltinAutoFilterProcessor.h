#pragma once
// Modulated state-variable filter with eight responses, four circuit flavours, drive, an LFO with
// spin and phase offset, and an envelope that can follow the sidechain.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinPhasor.h"
#include "builtin/common/BuiltinSidechain.h"

class BuiltinAutoFilterProcessor : public BuiltinFxBase
{
public:
    BuiltinAutoFilterProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears every tail and state as prepareToPlay does, without allocating (renders and
        transport jumps call it); not during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    bool isBusesLayoutSupported (const BusesLayout& layout) const override;

    /** One state-variable stage; states held within -8..8. */
    struct Stage
    {
        float bp = 0.0f, lp = 0.0f;
        float hp = 0.0f; // output of the last tick, not state

        void reset() noexcept { bp = lp = hp = 0.0f; }

        /** Per-block recovery: non-finite states are cleared; returns whether they were. */
        bool recover() noexcept
        {
            if (std::isfinite (bp) && std::isfinite (lp))
                return false;
            reset();
            return true;
        }

        /** One sample; no allocation, no locks. */
        inline void tick (float x, float f, float d) noexcept
        {
            lp = lp + f * bp;
            hp = x - lp - d * bp;
            bp = bp + f * hp;
            lp = juce::jlimit (-8.0f, 8.0f, lp);
            bp = juce::jlimit (-8.0f, 8.0f, bp);
        }
    };

private:
    juce::AudioParameterFloat* cutoff;
    juce::AudioParameterFloat* resonance;
    juce::AudioParameterChoice* type;
    juce::AudioParameterChoice* circuit;
    juce::AudioParameterChoice* slope;
    juce::AudioParameterFloat* drive;
    juce::AudioParameterFloat* morph;
    juce::AudioParameterFloat* lfoRate;
    juce::AudioParameterFloat* lfoAmount;
    juce::AudioParameterFloat* lfoPhase;
    juce::AudioParameterFloat* lfoSpin;
    juce::AudioParameterChoice* lfoWave;
    juce::AudioParameterFloat* envAmount;
    juce::AudioParameterFloat* envAttack;
    juce::AudioParameterFloat* envRelease;
    juce::AudioParameterFloat* output;
    juce::AudioParameterBool* clip;
    juce::AudioParameterFloat* mix;
    BuiltinSidechain sidechain;

    BuiltinPhasor phaseL, phaseR;
    float envelope = 0.0f;
    Stage first[2], second[2];
    float comb[2] {};
};
