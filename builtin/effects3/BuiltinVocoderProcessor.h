#pragma once
// Vocoder: the input (the modulator) is split into 4, 8 or 16 bands whose followed levels shape
// the same bands of a carrier (noise, a saw, the modulator itself or the sidechain input), with
// an unvoiced-noise blend, an emphasis, a gate on the modulator's level, an output level, mono or
// stereo output and a dry/wet mix. processBlock runs on the audio thread; everything else on the
// message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinRandom.h"

class BuiltinVocoderProcessor : public BuiltinFxBase
{
public:
    static constexpr int maxBands = 16;

    BuiltinVocoderProcessor();

    bool isBusesLayoutSupported (const BusesLayout& layout) const override;

    /** Stores the rate and resets as reset() does. */
    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears every band memory, envelope, the saw phase and the sidechain filter and starts the
        random sequence again from its seed, so that a render after a reset repeats; allocates
        nothing; not during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:

    juce::AudioParameterChoice *carrier, *bands;
    juce::AudioParameterFloat *rangeLo, *rangeHi, *bandwidth, *depth, *attack, *release, *formant, *unvoiced,
        *enhance, *gate, *level, *mix;
    juce::AudioParameterChoice* monoStereo;
    juce::AudioParameterBool *sidechainOn, *sideListen;
    juce::AudioParameterFloat* scHpf;

    float envelopes[maxBands] {};
    float modLow[maxBands] {}, modBand[maxBands] {};             // p1, p2
    float carLowL[maxBands] {}, carBandL[maxBands] {};          // q1L, q2L
    float carLowR[maxBands] {}, carBandR[maxBands] {};          // q1R, q2R
    float sawPhase = 0.0f;
    float sideLowL = 0.0f, sideLowR = 0.0f;
    // From the one fixed seed, as every built-in noise source: two instances, and a render after
    // a reset, give the same output.
    BuiltinRandom random;
};
