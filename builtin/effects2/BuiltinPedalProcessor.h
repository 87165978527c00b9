#pragma once
// Pedal: overdrive, distortion or fuzz shaping followed by a three-band tone section built from
// three one-pole splits. processBlock runs on the audio thread; everything else on the message
// thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinOnePole.h"

class BuiltinPedalProcessor : public BuiltinFxBase
{
public:
    BuiltinPedalProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears the six split memories as prepareToPlay does, without allocating; not during
        processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    /** The shaper of a type index (0 overdrive, 1 distortion, 2 fuzz) at a driven input u; pure. */
    static float shape (int typeIndex, float u) noexcept;

private:
    juce::AudioParameterChoice* type;
    juce::AudioParameterFloat *gain, *tone, *bass, *mid;
    juce::AudioParameterChoice* midFreq;
    juce::AudioParameterFloat* treble;
    juce::AudioParameterBool* sub;
    juce::AudioParameterFloat *output, *mix;
    // Per channel: the 120 Hz low split, the mid split and the tone split.
    BuiltinOnePole lowSplit[2], midSplit[2], toneSplit[2];
};
