#pragma once
// Spectral Resonator: a bank of two-pole resonators on the harmonics of a pitch, with stretch,
// shift, high and low damping, up to four detuned unison voices per harmonic and a pitch
// modulator, mixed with the dry signal. Time-domain throughout. processBlock runs on the audio
// thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinRandom.h"
#include "builtin/common/BuiltinResonator.h"

class BuiltinSpectralResonatorProcessor : public BuiltinFxBase
{
public:
    static constexpr int maxHarmonics = 16;
    static constexpr int maxVoices = 4;
    /** Samples over which a smoothly moving pole term is interpolated. */
    static constexpr int runLength = 16;

    BuiltinSpectralResonatorProcessor();

    /** Stores the rate and resets as reset() does. */
    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears the resonators, the unison phases, the modulator phase and the wander value and
        starts the random sequence again from its seed, so that a render after a reset repeats;
        allocates nothing; not during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    void clearState() noexcept;

    juce::AudioParameterFloat *pitch, *decay, *stretch, *shift, *hfDamp, *lfDamp;
    juce::AudioParameterChoice *harmonics, *unison;
    juce::AudioParameterFloat* uniAmt;
    juce::AudioParameterChoice* modMode;
    juce::AudioParameterFloat *modRate, *pchMod, *mix, *inputSend;

    // Every unison voice of a harmonic rings in a state of its own: voices sharing one state
    // would step one recursion several times per sample and sound octaves above the pitch.
    BuiltinResonator resonators[2][maxHarmonics][maxVoices];
    float unisonPhase[maxHarmonics] {};
    float modPhase = 0.0f;
    float wander = 0.0f;
    BuiltinRandom random;
};
