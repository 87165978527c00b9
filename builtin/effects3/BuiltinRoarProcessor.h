#pragma once
// Roar: a tilt tone control into one or two waveshaping stages (single, serial, parallel or
// feedback), blended with a clean saturation, then widening and an automatic level compressor;
// two modulators and an envelope follower move drive, tone, amount or mix per sample.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinRandom.h"

class BuiltinRoarProcessor : public BuiltinFxBase
{
public:
    BuiltinRoarProcessor();

    /** Stores the rate and resets as reset() does. */
    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Zeroes every memory, level, phase and held value and starts the generator's sequence
        again; allocates nothing. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    /** The shaping curve of an index (0 Soft Sine ... 6 Noise; any other is Soft Sine) at the
        biased input a′ and the driven input c = k·g·a′; pure. */
    static float curve (int stageIndex, float biased, float driven, float morph) noexcept;

private:
    struct Channel
    {
        float tone = 0.0f, serial = 0.0f, feedback = 0.0f;
    };
    struct Modulator
    {
        float phase = 0.0f, held = 0.0f;
    };

    float modulatorStep (Modulator& modulator, float step, int shape) noexcept;

    juce::AudioParameterChoice *routing, *stage;
    juce::AudioParameterFloat *drive, *amount, *bias, *tone, *toneFreq, *morph, *feedback;
    juce::AudioParameterBool* fbInvert;
    juce::AudioParameterFloat *compress, *stereo, *modRate, *modAmount;
    juce::AudioParameterChoice* modDest;
    juce::AudioParameterFloat *mod2Rate, *mod2Amount;
    juce::AudioParameterChoice *mod2Dest, *modShape;
    juce::AudioParameterFloat* envMod;
    juce::AudioParameterChoice* envDest;
    juce::AudioParameterFloat *output, *mix;

    Channel channels[2];
    float compressorLevel = 0.0f, envelope = 0.0f;
    Modulator modulators[2];
    // A fixed seed restarted by reset() and at preparation, so that a render after a reset repeats exactly.
    BuiltinRandom random;
};
