#pragma once
// Stereo delay read through one stream of Hann-windowed grains, each with a random time offset
// ("spray") and a random transposition around a set pitch, fed back into the lines.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinRandom.h"
#include "dsp/DelayLine.h"

class BuiltinGrainDelayProcessor : public BuiltinFxBase
{
public:
    BuiltinGrainDelayProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears the lines and the grain as prepareToPlay does, and restarts the random sequence
        from a fixed seed so that what follows a reset (a render, a transport jump) comes out the
        same every time; allocates nothing; not during processBlock. */
    void reset() override;
    /** Empties the lines; blocks then pass unchanged until the next prepareToPlay. */
    void releaseResources() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    double getTailLengthSeconds() const override { return 4.0; }

    /** The seed reset() restarts the random sequence from. */
    static constexpr juce::int64 resetSeed = 0x67726169;

private:

    juce::AudioParameterFloat *delay, *spray, *pitch, *randomPitch, *feedback, *mix, *frequency;
    juce::AudioParameterBool* sync;
    juce::AudioParameterChoice* syncDiv;

    DelayLine lineL, lineR;
    float phase = 0.0f;  // of the current grain, 0..1
    float ratio = 1.0f;  // the current grain's transposition
    float offset = 0.0f; // the current grain's spray, samples
    BuiltinRandom random { resetSeed };
};
