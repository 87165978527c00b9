#pragma once
// Random: with a given chance, moves a note-on to a random nearby pitch or adds one beside it.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/midi_effects/BuiltinNoteMemory.h"
#include "hosting/BuiltinFxBase.h"

class BuiltinRandomProcessor : public BuiltinMidiFxBase
{
public:
    BuiltinRandomProcessor();

    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    /** Reseeds this device's generator (reproducible runs); message thread. */
    void setRandomSeed (juce::int64 seed) { random.setSeed (seed); }

private:
    juce::AudioParameterFloat* chance;
    juce::AudioParameterFloat* choices;
    juce::AudioParameterFloat* scale;
    juce::AudioParameterChoice* mode;

    juce::Random random;
    BuiltinNoteMemory memory;
    BuiltinMidiOut out;
};
