#pragma once
// Amp: input high-pass, two asymmetric gain stages, a three-band tone stack, a sagging power
// stage and presence, in seven voicings; "Dual" runs a second chain on a slightly delayed right
// input. processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinFxBiquad.h"

#include <array>

class BuiltinAmpProcessor : public BuiltinFxBase
{
public:
    BuiltinAmpProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears both chains' memories, the sag follower and the delay ring as prepareToPlay does
        (coefficients are kept), without allocating; not during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    /** One voicing row: drive scale, gain exponent, asymmetry, bass, mid and treble frequencies,
        square-term weight, sag depth, stage bias, input high-pass, mid scoop, presence split. */
    using Model = std::array<float, 12>;
    static const Model& model (int ampIndex) noexcept;

    /** The stage curve: tanh((1 + 0.15a)·v) for v ≥ 0, (1 − 0.12a)·tanh((1 + 0.85a)·v) below. */
    static float asym (float v, float a) noexcept;

private:
    /** The memories of one chain; the tone sections carry the block's coefficients. */
    struct Chain
    {
        float inputHp = 0.0f, interstage = 0.0f, presence = 0.0f, dcBlock = 0.0f;
        BuiltinFxBiquad bass, mid, treble;

        void clear() noexcept;
        bool recover() noexcept;
    };

    juce::AudioParameterChoice* amp;
    juce::AudioParameterFloat *gain, *volume, *bass, *mid, *treble, *presence;
    juce::AudioParameterChoice* outputMode;
    juce::AudioParameterFloat* mix;
    Chain left, right;
    float sag = 0.0f;
    float ring[16] {};
    int32_t ringIndex = 0;
};
