// Message thread: the family's rows, built once. A row gets its creator when its device lands.
#include "builtin/midi_instruments/BuiltinMidiInstrumentsKinds.h"

// The rows are built on the first call and the same vector is returned from then on, so callers
// may keep the reference.
const std::vector<BuiltinKindRow>& builtinMidiInstrumentsKinds()
{
    // Keep the order when adding a row, since the list stands for the factory order. A row may
    // give several spellings of its id, such as "note-echo" and "noteecho". The last value is null
    // in each row here, so a reader has to test it before using it as a creator.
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
        { { "analog" }, "Analog", nullptr },
        { { "drift" }, "Drift", nullptr },
        { { "operator" }, "Operator", nullptr },
        { { "wavetable" }, "Wavetable", nullptr },
        { { "electric" }, "Electric", nullptr },
        { { "impulse" }, "Impulse", nullptr },
        { { "simpler" }, "Simpler", nullptr },
        { { "sampler" }, "Sampler", nullptr },
        { { "collision" }, "Collision", nullptr },
        { { "tension" }, "Tension", nullptr },
        { { "meld" }, "Meld", nullptr },
    };
    return rows;
}
