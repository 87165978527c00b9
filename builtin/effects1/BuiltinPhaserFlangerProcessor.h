#pragma once
// Phaser of 2 to 8 first-order allpass stages with feedback, or a short modulated flanger.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinPhasor.h"
#include "dsp/DelayLine.h"

class BuiltinPhaserFlangerProcessor : public BuiltinFxBase
{
public:
    BuiltinPhaserFlangerProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears every tail and state as prepareToPlay does, without allocating (renders and
        transport jumps call it); not during processBlock. */
    void reset() override;
    void releaseResources() override;
    double getTailLengthSeconds() const override { return 0.05; }
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    juce::AudioParameterChoice* mode;
    juce::AudioParameterFloat *rate, *amount, *feedback;
    juce::AudioParameterChoice* poles;
    juce::AudioParameterFloat* mix;
    BuiltinPhasor phase;
    float lastL = 0.0f, lastR = 0.0f;
    float stagesL[8] {}, stagesR[8] {};
    DelayLine lineL, lineR;
};
