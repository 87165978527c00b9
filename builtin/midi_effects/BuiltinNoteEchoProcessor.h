#pragma once
// Note Echo: repeats every note-on after a free or tempo-synced time, each repeat softer by the
// feedback and moved by a pitch step, until it fades out. processBlock runs on the audio thread;
// everything else on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/midi_effects/BuiltinMidiOut.h"
#include "builtin/midi_effects/BuiltinPendingNotes.h"

#include <atomic>

class BuiltinNoteEchoProcessor : public BuiltinMidiFxBase
{
public:
    BuiltinNoteEchoProcessor();

    /** Drops the echoes not yet sent and ends, at the start of the next block, those already
        sounding. Allocates nothing; not during processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    juce::AudioParameterFloat* time;
    juce::AudioParameterFloat* feedback;
    juce::AudioParameterFloat* pitch;
    juce::AudioParameterChoice* sync;

    BuiltinPendingNotes queue;
    std::atomic<bool> releaseRequested { false };
    BuiltinMidiOut out;
};
