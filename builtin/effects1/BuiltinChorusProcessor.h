#pragma once
// Two-voice chorus or four-voice ensemble with tanh saturation, a warmth low-pass and feedback.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinPhasor.h"
#include "dsp/DelayLine.h"

class BuiltinChorusProcessor : public BuiltinFxBase
{
public:
    BuiltinChorusProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears every tail and state as prepareToPlay does, without allocating (renders and
        transport jumps call it); not during processBlock. */
    void reset() override;
    void releaseResources() override;
    double getTailLengthSeconds() const override { return 0.1; }
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    juce::AudioParameterFloat *rate, *amount, *feedback, *width, *warmth, *mix;
    juce::AudioParameterChoice* mode;
    DelayLine lineL, lineR;
    BuiltinPhasor phase;
    float lowL = 0.0f, lowR = 0.0f;
};
