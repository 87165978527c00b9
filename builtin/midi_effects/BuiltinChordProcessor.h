#pragma once
// Chord: adds up to three notes above each note (octave, triads, sevenths, power chord), with a
// shift and a velocity factor. processBlock runs on the audio thread; everything else on the
// message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/midi_effects/BuiltinNoteMemory.h"

class BuiltinChordProcessor : public BuiltinMidiFxBase
{
public:
    BuiltinChordProcessor();

    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    juce::AudioParameterChoice* type;
    juce::AudioParameterFloat* shift;
    juce::AudioParameterFloat* velocity;

    BuiltinNoteMemory memory;
    BuiltinMidiOut out;
};
