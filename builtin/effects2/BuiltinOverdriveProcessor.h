#pragma once
// Overdrive: a band-pass ahead of a tanh drive whose gain falls as the input level rises.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinSvf.h"

class BuiltinOverdriveProcessor : public BuiltinFxBase
{
public:
    BuiltinOverdriveProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears the filter memories and the level follower as prepareToPlay does, without
        allocating; not during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    juce::AudioParameterFloat *drive, *tone, *dynamics, *mix, *filterFreq, *filterWidth;
    BuiltinSvf band[2];
    float level = 0.0f;
};
