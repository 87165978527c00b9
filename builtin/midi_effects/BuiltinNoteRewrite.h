#pragma once
// The frame of the MIDI effects that turn each incoming note into other pitches (Chord, Pitch,
// Scale): other events pass, a note-on becomes note-ons of its pitches on its channel, and its
// note-off ends exactly the pitches its note-on started. Audio thread; allocates nothing.

#include "builtin/midi_effects/BuiltinNoteMemory.h"

namespace BuiltinNoteRewrite
{
/** Rewrites the block into `out` and then over `midi`. `pitchesOf (note, pitches)` fills up to
    four output pitches for an input note and returns their number; `velocityOf (velocity)` gives
    the velocity of the note-ons. A note-off whose note-on this device never saw takes the
    pitches of the current settings. */
template <typename PitchesOf, typename VelocityOf>
void run (juce::MidiBuffer& midi, BuiltinMidiOut& out, BuiltinNoteMemory& memory, PitchesOf&& pitchesOf, VelocityOf&& velocityOf) noexcept
{
    using BuiltinMidiEvents::Kind;
    for (const auto m : midi)
    {
        const auto e = BuiltinMidiEvents::read (m);
        if (e.kind == Kind::other)
        {
            out.pass (e);
            continue;
        }

        int pitches[BuiltinNoteMemory::maxPitches] {};
        if (e.kind == Kind::noteOn)
        {
            const int count = pitchesOf (e.note, pitches);
            memory.remember (out, e, pitches, count);
            const int velocity = velocityOf (e.velocity);
            for (int i = 0; i < count; ++i)
                out.noteOn (e.channel, pitches[i], velocity, e.position);
            continue;
        }

        const auto started = memory.take (e.channel, e.note);
        int count = started.count;
        for (int i = 0; i < count; ++i)
            pitches[i] = started.pitches[(size_t) i];
        if (count == 0)
            count = pitchesOf (e.note, pitches);
        for (int i = 0; i < count; ++i)
            out.noteOff (e.channel, pitches[i], e.position);
    }
    out.commitTo (midi);
}
} // namespace BuiltinNoteRewrite
