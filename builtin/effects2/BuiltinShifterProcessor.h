#pragma once
// Shifter: pitch shifting over a short window of the input's history, modulation by a cosine, or
// quadrature ring modulation, then a blend with a delayed copy of the input. processBlock runs on
// the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinDelayLine.h"
#include "builtin/common/BuiltinPhasor.h"
#include "hosting/BuiltinFxBase.h"

class BuiltinShifterProcessor : public BuiltinFxBase
{
public:
    BuiltinShifterProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears the histories, the pitch windows and both phases as prepareToPlay does, without
        allocating; not during processBlock. */
    void reset() override;
    /** Empties the histories; blocks pass unchanged until the next prepareToPlay. */
    void releaseResources() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    /** Samples each history holds at a rate: int(0.15·rate) + 16. */
    static int historyLength (double rate) noexcept { return (int) (0.15 * rate) + 16; }

private:
    juce::AudioParameterChoice* mode;
    juce::AudioParameterFloat *coarse, *fine, *wide, *window;
    juce::AudioParameterBool* delayOn;
    juce::AudioParameterFloat *delayTime, *delayFeedback, *lfoRate, *lfoAmount, *drive, *mix;
    BuiltinDelayLine historyL, historyR;
    // "Pitch" mode: where each channel's read sits within its window, in 0..1 of the window.
    float windowPhase[2] {};
    BuiltinPhasor lfoPhase;
    float oscPhase = 0.0f;
};
