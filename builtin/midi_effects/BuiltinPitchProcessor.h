#pragma once
// Pitch: transposes every note by a number of semitones held within a range. processBlock runs
// on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/midi_effects/BuiltinNoteMemory.h"

class BuiltinPitchProcessor : public BuiltinMidiFxBase
{
public:
    BuiltinPitchProcessor();

    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    juce::AudioParameterFloat* pitch;
    juce::AudioParameterFloat* range;

    BuiltinNoteMemory memory;
    BuiltinMidiOut out;
};
