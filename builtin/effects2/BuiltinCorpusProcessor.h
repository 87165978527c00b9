#pragma once
// Corpus: a resonating body excited by the input, as four damped feedback delay lines tuned to
// the partials of a body type, with stretch, detune, vibrato and stereo placement. processBlock
// runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinPhasor.h"
#include "dsp/DelayLine.h"

class BuiltinCorpusProcessor : public BuiltinFxBase
{
public:
    static constexpr int lines = 4;

    BuiltinCorpusProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears the lines, their damping memories and the LFO as prepareToPlay does, without
        allocating; not during processBlock. */
    void reset() override;
    /** Empties the lines; blocks pass unchanged until the next prepareToPlay. */
    void releaseResources() override;
    double getTailLengthSeconds() const override { return 4.0; }
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    /** Samples each line holds at a rate: int(0.2·rate) + 8. */
    static int lineLength (double rate) noexcept { return (int) (0.2 * rate) + 8; }

private:
    juce::AudioParameterChoice* type;
    juce::AudioParameterFloat *tuning, *fine, *decay, *material, *bright, *inharm, *hit, *width, *spread, *bleed,
        *gain, *lfoAmount, *lfoRate, *mix;
    DelayLine line[lines];
    float damping[lines] {};
    BuiltinPhasor lfoPhase;
};
