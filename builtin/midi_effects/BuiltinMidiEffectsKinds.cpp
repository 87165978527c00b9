// Message thread: the family's rows, built once.
#include "builtin/midi_effects/BuiltinMidiEffectsKinds.h"

#include "builtin/midi_effects/BuiltinArpeggiatorProcessor.h"
#include "builtin/midi_effects/BuiltinChordProcessor.h"
#include "builtin/midi_effects/BuiltinEnvelopeMidiProcessor.h"
#include "builtin/midi_effects/BuiltinMpeControlProcessor.h"
#include "builtin/midi_effects/BuiltinNoteEchoProcessor.h"
#include "builtin/midi_effects/BuiltinNoteLengthProcessor.h"
#include "builtin/midi_effects/BuiltinPitchProcessor.h"
#include "builtin/midi_effects/BuiltinRandomProcessor.h"
#include "builtin/midi_effects/BuiltinScaleProcessor.h"
#include "builtin/midi_effects/BuiltinVelocityProcessor.h"

// Lists the MIDI effects as rows, each pairing the identifiers of a kind with a display name and
// the function that makes its processor. The table is a function-local static, so it is built on
// the first call, and later calls return the same vector.
const std::vector<BuiltinKindRow>& builtinMidiEffectsKinds()
{
    // A row may carry more than one identifier for the same kind, such as "arpeggiator" and "arp".
    // The order of the rows is the factory order, so moving a row changes it.
    static const std::vector<BuiltinKindRow> rows {
        { { "arpeggiator", "arp" }, "Arpeggiator", makeBuiltin<BuiltinArpeggiatorProcessor> },
        { { "chord" }, "Chord", makeBuiltin<BuiltinChordProcessor> },
        { { "pitch" }, "Pitch", makeBuiltin<BuiltinPitchProcessor> },
        { { "scale" }, "Scale", makeBuiltin<BuiltinScaleProcessor> },
        { { "velocity" }, "Velocity", makeBuiltin<BuiltinVelocityProcessor> },
        { { "note-length", "notelength" }, "Note Length", makeBuiltin<BuiltinNoteLengthProcessor> },
        { { "note-echo", "noteecho" }, "Note Echo", makeBuiltin<BuiltinNoteEchoProcessor> },
        { { "random" }, "Random", makeBuiltin<BuiltinRandomProcessor> },
        { { "envelope-midi", "envelopemidi" }, "Envelope MIDI", makeBuiltin<BuiltinEnvelopeMidiProcessor> },
        { { "mpe-control", "mpe" }, "MPE Control", makeBuiltin<BuiltinMpeControlProcessor> },
    };
    // The vector is const and lives until the program ends, so the reference stays valid between
    // calls.
    return rows;
}
