#pragma once
// Envelope MIDI: an attack and release envelope of "any note held", sent as the mod wheel,
// channel pressure or controller 16 whenever its value changes. processBlock runs on the audio
// thread; everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/midi_effects/BuiltinMidiOut.h"

#include <atomic>

class BuiltinEnvelopeMidiProcessor : public BuiltinMidiFxBase
{
public:
    BuiltinEnvelopeMidiProcessor();

    /** Drops the envelope to 0, forgets the notes it counted as held and sends its value again
        with the next block, as a fresh device would. Allocates nothing; not during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    juce::AudioParameterChoice* dest;
    juce::AudioParameterFloat* attack;
    juce::AudioParameterFloat* release;
    juce::AudioParameterFloat* amount;

    float level = 0.0f;
    int32_t heldCount = 0;
    int32_t lastSent = -1;
    std::atomic<bool> resetRequested { false };
    BuiltinMidiOut out;
};
