#pragma once
// Redux: sample-and-hold with optional jitter and random offset, fractional bit depth blended with
// a soft curve, and a fixed 6 kHz low-pass on the wet signal. processBlock runs on the audio
// thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinOnePole.h"
#include "builtin/common/BuiltinRandom.h"

class BuiltinReduxProcessor : public BuiltinFxBase
{
public:
    BuiltinReduxProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears the held values, the filter and the hold as prepareToPlay does, and restarts the
        random generator from its fixed seed so that what follows a reset (a render) repeats
        exactly. No allocation; not during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:

    juce::AudioParameterFloat *bits, *downsample, *shape;
    juce::AudioParameterBool *jitter, *dcShift, *postFilter;
    juce::AudioParameterFloat* mix;
    float held[2] {};
    BuiltinOnePole post[2];
    int32_t holdLeft = 0;
    BuiltinRandom random;
};
