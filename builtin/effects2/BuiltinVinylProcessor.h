#pragma once
// Vinyl Distortion: a slow level wobble into a soft or hard curve, a tracing low-pass, one-sample
// random crackle and a mid/side width. processBlock runs on the audio thread; everything else on
// the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinOnePole.h"
#include "builtin/common/BuiltinPhasor.h"
#include "builtin/common/BuiltinRandom.h"

class BuiltinVinylProcessor : public BuiltinFxBase
{
public:
    BuiltinVinylProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears the wobble phase and the tracing memories as prepareToPlay does, and restarts the
        crackle generator from its fixed seed so that what follows a reset (a render) repeats
        exactly. No allocation; not during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:

    juce::AudioParameterFloat *tracing, *pinch, *crackleDensity, *crackleVol;
    juce::AudioParameterChoice* mode;
    juce::AudioParameterFloat *stereo, *mix;
    BuiltinPhasor wobble;
    BuiltinOnePole tracingFilter[2];
    BuiltinRandom random;
};
