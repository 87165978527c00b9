#pragma once
// Shaper: drive and bias into one of five waveshaping curves, an output gain and a dry/wet mix.
// Stateless per sample. processBlock runs on the audio thread; everything else on the message
// thread.

#include "builtin/common/BuiltinFxBase.h"

class BuiltinShaperProcessor : public BuiltinFxBase
{
public:
    BuiltinShaperProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Nothing to clear: the device keeps no state between samples. */
    void reset() override {}
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    /** The curve of a type index (0 Soft, 1 Hard, 2 Sine, 3 Fold, 4 Rectify; any other is Soft)
        at a driven input u; pure. */
    static float curve (int typeIndex, float u) noexcept;

private:
    juce::AudioParameterChoice* shape;
    juce::AudioParameterFloat *drive, *bias, *output, *mix;
};
