// Message thread: the family's rows, built once. A row gets its creator when its device lands.
#include "builtin/midi_effects/BuiltinMidiEffectsKinds.h"

const std::vector<BuiltinKindRow>& builtinMidiEffectsKinds()
{
    static const std::vector<BuiltinKindRow> rows {
        { { "arpeggiator", "arp" }, "Arpeggiator", nullptr },
        { { "chord" }, "Chord", nullptr },
        { { "pitch" }, "Pitch", nullptr },
        { { "scale" }, "Scale", nullptr },
        { { "velocity" }, "Velocity", nullptr },
        { { "note-length", "notelength" }, "Note Length", nullptr },
        { { "note-echo", "noteecho" }, "Note Echo", nullptr },
        { { "random" }, "Random", nullptr },
        { { "envelope-midi", "envelopemidi" }, "Envelope MIDI", nullptr },
        { { "mpe-control", "mpe" }, "MPE Control", nullptr },
    };
    return rows;
}
