#pragma once
// Dynamic Tube: a biased tube curve whose drive falls as a shared level follower rises, then a
// tone low-pass. processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinOnePole.h"

class BuiltinDynamicTubeProcessor : public BuiltinFxBase
{
public:
    BuiltinDynamicTubeProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears the follower and the tone memories as prepareToPlay does, without allocating; not
        during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    /** The curve of tube index 0 ("A"), 1 ("B") or 2 ("C") at v; pure. */
    static float curve (int tubeIndex, float v) noexcept;

private:
    juce::AudioParameterChoice* tube;
    juce::AudioParameterFloat *drive, *tone, *bias, *envelope, *attack, *release, *output, *mix;
    float level = 0.0f;
    BuiltinOnePole toneFilter[2];
};
