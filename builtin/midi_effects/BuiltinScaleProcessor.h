#pragma once
// Scale: pulls every note onto the nearest degree of a scale from a root, optionally folded to
// within half an octave of the note played. processBlock runs on the audio thread; everything
// else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/midi_effects/BuiltinNoteMemory.h"

class BuiltinScaleProcessor : public BuiltinMidiFxBase
{
public:
    BuiltinScaleProcessor();

    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    juce::AudioParameterChoice* scale;
    juce::AudioParameterChoice* root;
    juce::AudioParameterBool* fold;

    BuiltinNoteMemory memory;
    BuiltinMidiOut out;
};
