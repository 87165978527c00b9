#pragma once
// Spectral Resonator: a bank of rotating two-pole resonators on the harmonics of a pitch, with stretch,
// shift, high and low damping, up to four detuned unison voices per harmonic and a pitch
// modulator, mixed with the dry signal. Time-domain throughout. processBlock runs on the audio
// thread; everything else on the message thread.

#include "builtin/common/BuiltinRandom.h"
#include "builtin/common/BuiltinRotatingResonator.h"
#include "hosting/BuiltinFxBase.h"

class BuiltinSpectralResonatorProcessor : public BuiltinFxBase
{
public:
    static constexpr int maxHarmonics = 16;
    static constexpr int maxVoices = 4;
    /** Samples over which a smoothly moving pole is interpolated; runs are counted from the
        device's first sample after a reset, whatever the blocks. */
    static constexpr int runLength = 16;

    BuiltinSpectralResonatorProcessor();

    /** Stores the rate and resets as reset() does. */
    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears the resonators, the unison phases, the modulator phase, the wander value and the
        run under way and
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
    // Rotating: a pole retuned on every sample cannot pump a ring up (the direct form's
    // memories grew past 10^5 at 96 kHz under a moving pitch).
    using Resonator = BuiltinRotatingResonator<float>;
    Resonator resonators[2][maxHarmonics][maxVoices];
    float unisonPhase[maxHarmonics] {};
    float modPhase = 0.0f;
    float wander = 0.0f;

    /** The run under way: how far into it the device is, the pitch modulator's shift for each
        of its samples, and, when its pitches move smoothly, the unit pole terms (cos θ, sin θ,
        cot θ) of every voice of every harmonic it began with at its first sample and their steps per sample
        to its last, all taken when the run began. */
    struct UnitPole
    {
        float c = 1.0f, s = 0.0f, cot = 0.0f;
    };
    int runPosition = 0, runVoices = 0, runHarmonics = 0;
    bool runSmooth = false;
    float runShift[runLength] {};
    UnitPole runFirst[maxVoices][maxHarmonics], runStep[maxVoices][maxHarmonics];
    BuiltinRandom random;
};
