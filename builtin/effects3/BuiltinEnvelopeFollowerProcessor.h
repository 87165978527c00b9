#pragma once
// Envelope Follower: the input's own attack/release envelope sets its level and, optionally, the
// cutoff of a one-pole low-pass. processBlock runs on the audio thread; everything else on the
// message thread.

#include "builtin/common/BuiltinFxBase.h"

class BuiltinEnvelopeFollowerProcessor : public BuiltinFxBase
{
public:
    BuiltinEnvelopeFollowerProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Zeroes the envelope and the filter memories; allocates nothing. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    juce::AudioParameterFloat *attack, *release, *gain, *filter, *mix;

    float envelope = 0.0f;
    float filterState[2] {};
};
