#pragma once
// Channel EQ: a fixed 80 Hz high-pass, a low/high shelf pair from one moving split, one peaking
// band and an output gain. processBlock runs on the audio thread; everything else on the message
// thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinFxBiquad.h"
#include "builtin/common/BuiltinOnePole.h"

class BuiltinChannelEqProcessor : public BuiltinFxBase
{
public:
    BuiltinChannelEqProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears every filter memory as prepareToPlay does, without allocating; not during
        processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    juce::AudioParameterBool* hpOn;
    juce::AudioParameterFloat *low, *mid, *midFreq, *high, *output;
    BuiltinOnePole highPass[2], split[2];
    BuiltinFxBiquad peak[2];
};
