#pragma once
// Resonators: five tuned two-pole resonators sharing one decay (a base note and four voices at
// semitone offsets), a one-pole output shape and a stereo width. processBlock runs on the audio
// thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinOnePole.h"
#include "builtin/common/BuiltinRotatingResonator.h"

class BuiltinResonatorsProcessor : public BuiltinFxBase
{
public:
    static constexpr int voices = 5;

    BuiltinResonatorsProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears every resonator and filter memory as prepareToPlay does, without allocating; not
        during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    juce::AudioParameterChoice* mode;
    juce::AudioParameterFloat *note, *decay, *color;
    juce::AudioParameterBool* constDecay;
    juce::AudioParameterChoice* filterType;
    juce::AudioParameterFloat *filterFreq, *width;
    // Voices 2 to 5 (index 0 is voice 2).
    juce::AudioParameterFloat* voiceGain[voices - 1];
    juce::AudioParameterFloat* voicePitch[voices - 1];
    juce::AudioParameterFloat* mix;
    // Rotating, so retuning a voice on any sample cannot pump its ring up; double precision, as
    // a 20 Hz voice's pole term lies within a few float steps of 1.
    using Resonator = BuiltinRotatingResonator<double>;
    Resonator resonators[2][voices];
    BuiltinOnePole shape[2];
};
