#pragma once
// Random: with a given chance, moves a note-on to a random nearby pitch or adds one beside it.
// processBlock runs on the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinRandom.h"
#include "builtin/midi_effects/BuiltinNoteMemory.h"

class BuiltinRandomProcessor : public BuiltinMidiFxBase, public BuiltinSeededInstance
{
public:
    BuiltinRandom& instanceRandom() noexcept override { return random; }
    BuiltinRandomProcessor();

    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    /** Starts the random sequence again from this device's seed; notes it has moved or added
        keep what they became, so that their note-offs still end them. Not during processBlock. */
    void reset() override { random.restart(); }

    /** Gives this device's generator a seed and starts from it (reproducible runs); message
        thread. */
    void setRandomSeed (juce::int64 seed) { random.reseed (seed); }

private:
    juce::AudioParameterFloat* chance;
    juce::AudioParameterFloat* choices;
    juce::AudioParameterFloat* scale;
    juce::AudioParameterChoice* mode;

    BuiltinRandom random = BuiltinRandom::seededRandomly();
    BuiltinNoteMemory memory;
    BuiltinMidiOut out;
};
