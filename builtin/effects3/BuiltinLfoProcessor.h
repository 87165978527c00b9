#pragma once
// LFO: a smoothed low-frequency waveform that modulates the track's own level, a one-pole
// low-pass cutoff or the stereo balance. processBlock runs on the audio thread; everything else
// on the message thread.

#include "builtin/common/BuiltinFxBase.h"

class BuiltinLfoProcessor : public BuiltinFxBase
{
public:
    BuiltinLfoProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Zeroes the phase, the smoothed value and the filter memories; allocates nothing. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    juce::AudioParameterFloat *rate, *amount;
    juce::AudioParameterChoice *shape, *target;
    juce::AudioParameterFloat *offset, *smooth;

    float phase = 0.0f, smoothed = 0.0f;
    float filterState[2] {};
};
