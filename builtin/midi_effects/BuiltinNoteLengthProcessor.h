#pragma once
// Note Length: ends every note a fixed time after it starts, in place of the player's note-off
// ("Gate") or as well as it ("Trigger"). processBlock runs on the audio thread; everything else
// on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/midi_effects/BuiltinMidiOut.h"

#include <array>
#include <atomic>

class BuiltinNoteLengthProcessor : public BuiltinMidiFxBase
{
public:
    BuiltinNoteLengthProcessor();

    /** Ends every note still timed at the start of the next block. Allocates nothing; not during
        processBlock. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

private:
    static constexpr int32_t idle = -1;

    juce::AudioParameterFloat* length;
    juce::AudioParameterChoice* mode;

    /** Samples until the note-off of each pitch on each channel, or idle: a note ends on the
        channel it was played on. Indexed channel × 128 + pitch. */
    std::array<int32_t, 16 * 128> timers;
    int running = 0;
    std::atomic<bool> releaseRequested { false };
    BuiltinMidiOut out;
};
