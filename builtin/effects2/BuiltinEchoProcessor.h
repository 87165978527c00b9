#pragma once
// Two-line stereo echo, free or tempo-synced, with offset and stereo spread, inverted or crossed
// feedback, stereo, ping-pong or mid/side lines, filters with resonance gains inside the loop,
// one LFO on times and low-pass, a one-pole smear and gliding ("repitch") time changes.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinPhasor.h"
#include "builtin/common/BuiltinSmoother.h"
#include "dsp/DelayLine.h"

class BuiltinEchoProcessor : public BuiltinFxBase
{
public:
    BuiltinEchoProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears the lines and every filter, smear and LFO state as prepareToPlay does, without
        allocating; not during processBlock. */
    void reset() override;
    /** Empties the lines; blocks then pass unchanged until the next prepareToPlay. */
    void releaseResources() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    double getTailLengthSeconds() const override { return 8.0; }

private:
    juce::AudioParameterFloat *time, *timeR, *feedback, *mix, *inputGain, *offset, *reverb, *stereo;
    juce::AudioParameterFloat *modDelay, *modFilter, *modRate;
    juce::AudioParameterBool *sync, *link, *pingPong, *invertFb, *filterOn, *repitch;
    juce::AudioParameterChoice *syncDiv, *channelMode;
    juce::AudioParameterFloat *hp, *lp, *hpRes, *lpRes;

    /** The loop filter and smear memories of one line. */
    struct LineState
    {
        float highPass = 0.0f, lowPass = 0.0f, smear = 0.0f;
    };

    DelayLine lineL, lineR;
    BuiltinSmoother delayL, delayR; // the read delays in samples
    BuiltinPhasor lfo;              // radians
    LineState stateL, stateR;
};
