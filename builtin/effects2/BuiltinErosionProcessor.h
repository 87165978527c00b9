#pragma once
// Erosion: the signal multiplied by a sine or noise carrier, low-passed and blended back, with a
// mid/side width. processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinOnePole.h"
#include "builtin/common/BuiltinPhasor.h"
#include "builtin/common/BuiltinRandom.h"

class BuiltinErosionProcessor : public BuiltinFxBase
{
public:
    BuiltinErosionProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears the carrier phase and the low-pass memories as prepareToPlay does, and restarts the
        noise generator from its fixed seed so that what follows a reset (a render) repeats
        exactly. No allocation; not during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:

    juce::AudioParameterFloat *frequency, *amount, *noiseBlend, *filterWidth, *stereoWidth, *mix;
    BuiltinPhasor carrier;
    BuiltinOnePole lowPass[2];
    BuiltinRandom random;
};
