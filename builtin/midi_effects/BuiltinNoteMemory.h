#pragma once
// What each held input note started: for every channel and input pitch, the output pitches its
// note-on sent, so that its note-off ends exactly those whatever the parameters have become.
// Audio thread only; a fixed table inside the device, no allocation.

#include "builtin/midi_effects/BuiltinMidiOut.h"

#include <array>

class BuiltinNoteMemory
{
public:
    static constexpr int maxPitches = 4;

    struct Started
    {
        std::array<int8_t, maxPitches> pitches {};
        int8_t count = 0; // 0: nothing remembered for this input note

        bool contains (int pitch) const noexcept
        {
            for (int i = 0; i < count; ++i)
                if (pitches[(size_t) i] == pitch)
                    return true;
            return false;
        }
    };

    /** Remembers the pitches (at most four, each 0 to 127) that a note-on of (channel, note) has
        just started. Pitches the same input note started before and does not start again are
        ended first, at the note-on's position, so that a key struck twice leaves nothing behind. */
    void remember (BuiltinMidiOut& out, const BuiltinMidiEvents::Event& noteOn, const int* pitches, int count) noexcept
    {
        auto& slot = at (noteOn.channel, noteOn.note);
        Started next;
        next.count = (int8_t) juce::jlimit (0, maxPitches, count);
        for (int i = 0; i < next.count; ++i)
            next.pitches[(size_t) i] = (int8_t) juce::jlimit (0, 127, pitches[i]);
        for (int i = 0; i < slot.count; ++i)
            if (! next.contains (slot.pitches[(size_t) i]))
                out.noteOff (noteOn.channel, slot.pitches[(size_t) i], noteOn.position);
        slot = next;
    }

    /** The pitches the last note-on of (channel, note) started, forgotten from here on; count 0
        when none is remembered (its note-on came before this device saw it). */
    Started take (int channel, int note) noexcept
    {
        auto& slot = at (channel, note);
        const auto started = slot;
        slot = {};
        return started;
    }

private:
    Started& at (int channel, int note) noexcept
    {
        return table[(size_t) ((juce::jlimit (1, 16, channel) - 1) * 128 + juce::jlimit (0, 127, note))];
    }

    std::array<Started, 16 * 128> table {};
};
