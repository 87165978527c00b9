#pragma once
// MPE Control: scales the per-note slide (controller 74) and channel pressure of MPE
// controllers. processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/midi_effects/BuiltinMidiOut.h"

class BuiltinMpeControlProcessor : public BuiltinMidiFxBase
{
public:
    BuiltinMpeControlProcessor();

    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    juce::AudioParameterBool* mpe;
    /** Stored, saved and automatable; the scaling does not read it. */
    juce::AudioParameterFloat* pbRange;
    juce::AudioParameterFloat* slide;
    juce::AudioParameterFloat* pressure;

    BuiltinMidiOut out;
};
