#pragma once
// Three delay taps ("L", "C", "R") fed with the mono sum, each with its own time (free or
// synced), feedback, band-pass, volume and constant-power pan, beside a dry gain.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinSvf.h"
#include "dsp/DelayLine.h"

class BuiltinFilterDelayProcessor : public BuiltinFxBase
{
public:
    BuiltinFilterDelayProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears the three lines and filters as prepareToPlay does, without allocating; not during
        processBlock. */
    void reset() override;
    /** Empties the lines; blocks then pass unchanged until the next prepareToPlay. */
    void releaseResources() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    double getTailLengthSeconds() const override { return 6.0; }

    /** One tap: its ten parameters and its state. */
    struct Tap
    {
        juce::AudioParameterBool *on = nullptr, *sync = nullptr;
        juce::AudioParameterChoice* syncDiv = nullptr;
        juce::AudioParameterFloat *time = nullptr, *fb = nullptr, *pan = nullptr, *filterFreq = nullptr,
                                  *filterWidth = nullptr, *vol = nullptr;
        juce::AudioParameterBool* filterOn = nullptr;

        DelayLine line;
        BuiltinSvf filter;

        // Values derived from the parameters, recomputed only when the parameter moves (the
        // parameters are read at every sample, the tangent and the pan weights are not).
        float cachedFreq = -1.0f, cachedWidth = -1.0f, g = 0.0f, k = 1.0f, denominator = 1.0f;
        float cachedPan = 2.0f, left = 0.0f, right = 0.0f;
    };

private:
    Tap taps[3];
    juce::AudioParameterFloat* dry;
};
