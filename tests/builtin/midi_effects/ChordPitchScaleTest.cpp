// Chord, Pitch and Scale: each incoming note becomes the stated pitches at its own position and
// channel, and its note-off ends exactly what its note-on started.

#include "MidiFxTestSupport.h"

using namespace midifxtest;
using builtintest::set;

TEST (BuiltinChord, TypesAddTheirIntervalsAboveTheRoot)
{
    struct Case
    {
        int type, shift;
        float velocityFactor;
        int note, velocity;
        std::vector<int> pitches;
        int outVelocity;
    };
    const Case cases[] {
        { 1, 0, 0.8f, 60, 100, { 60, 64, 67 }, 80 },        // Major, velocity round(100 × 0.8)
        { 0, 0, 0.8f, 60, 100, { 60, 72 }, 80 },            // Octave: only the octave above
        { 6, 0, 0.8f, 60, 100, { 60, 67 }, 80 },            // Power: only the fifth
        { 2, 0, 0.8f, 50, 127, { 50, 53, 57 }, 102 },       // Minor; 101.6 rounds to 102
        { 3, 0, 0.8f, 120, 100, { 120, 124, 127, 127 }, 80 }, // Maj7 capped at 127
        { 4, -12, 1.0f, 60, 90, { 48, 51, 55, 58 }, 90 },   // Min7, shifted down an octave
        { 5, 24, 0.5f, 100, 3, { 124, 127, 127, 127 }, 2 }, // Dom7 from a clamped root; 1.5 rounds to 2
        { 1, 0, 0.0f, 60, 100, { 60, 64, 67 }, 1 },         // velocity 0: every note-on at 1
        { 1, -24, 0.8f, 10, 64, { 0, 4, 7 }, 51 },          // root clamped at 0
    };
    for (const auto& c : cases)
    {
        auto chord = device ("chord", { { "type", (float) c.type }, { "shift", (float) c.shift }, { "velocity", c.velocityFactor } });
        Events ons, offs;
        for (int p : c.pitches)
        {
            ons.push_back (on (37, p, c.outVelocity, 3));
            offs.push_back (off (400, p, 3));
        }
        EXPECT_EQ (block (*chord, { on (37, c.note, c.velocity, 3) }), ons) << "type " << c.type << " note " << c.note;
        EXPECT_EQ (block (*chord, { { 400, 0x92, c.note, 0 } }), offs) << "a velocity-0 note-on ends the chord";
    }
}

TEST (BuiltinPitchEffect, TranspositionIsHeldWithinTheRange)
{
    struct Case { float pitch, range; int note, out; };
    const Case cases[] { { 30, 12, 60, 72 }, { 30, 0, 60, 60 }, { -30, 24, 60, 36 }, { 7, 12, 60, 67 },
                         { 48, 24, 120, 127 }, { -48, 24, 5, 0 } };
    for (const auto& c : cases)
    {
        auto pitch = device ("pitch", { { "pitch", c.pitch }, { "range", c.range } });
        EXPECT_EQ (block (*pitch, { on (5, c.note, 99, 2), off (9, c.note, 2) }), (Events { on (5, c.out, 99, 2), off (9, c.out, 2) }))
            << c.pitch << " within " << c.range;
    }
}

TEST (BuiltinScaleEffect, NotesMoveToTheNearestDegreeLowerOnATie)
{
    struct Case { int scale, root; bool fold; int note, out; };
    const Case cases[] {
        { 1, 0, true, 61, 60 },   // Major: 0 and 2 tie, the lower wins
        { 1, 0, true, 66, 65 },   // F# between 5 and 7: 5
        { 1, 0, true, 64, 64 },   // on the scale
        { 3, 0, false, 71, 60 },  // Pentatonic, B: degrees 0 and 10 tie at 1, degree 0 wins
        { 3, 0, true, 71, 72 },   //   folded to within 6
        { 0, 11, false, 60, 72 }, // Chromatic from B: out = 60 − 0 + 11 + 1 (rel 1 is degree 1)
        { 0, 11, true, 60, 60 },
        { 2, 9, true, 61, 60 },   // A minor: C# (rel 4) lies between 3 and 5: 3 → C
        { 4, 0, true, 127, 126 }, // Whole tone: 127 (pc 7) ties 6 and 8: 6
        { 1, 11, false, 127, 127 } // rel 8 ties 7 and 9: 127 − 7 + 11 + 7 = 138, clamped
    };
    for (const auto& c : cases)
    {
        auto scale = device ("scale", { { "scale", (float) c.scale }, { "root", (float) c.root }, { "fold", c.fold ? 1.0f : 0.0f } });
        EXPECT_EQ (block (*scale, { on (100, c.note, 70) }), (Events { on (100, c.out, 70) }))
            << "scale " << c.scale << " root " << c.root << " fold " << c.fold << " note " << c.note;
    }
}

TEST (BuiltinNoteRewriters, OtherEventsPassAndEmptyStaysEmpty)
{
    const Events others { cc (0, 1, 64, 2), bend (10, 0, 80, 5), pressure (20, 90, 7), { 30, 0xA3, 60, 44 }, { 40, 0xC0, 5, -1 } };
    for (const char* kind : { "chord", "pitch", "scale" })
    {
        auto d = device (kind);
        EXPECT_EQ (block (*d, others), others) << kind;
        EXPECT_TRUE (block (*d, {}).empty()) << kind;
    }
}

TEST (BuiltinNoteRewriters, ChangingParametersWhileANoteIsHeldEndsWhatItStarted)
{
    // Mended: the stated rule turns each note-off with the settings of its own block, so a
    // change while a key is held sent the note-off to other pitches and the first ones hung.
    struct Case
    {
        const char* kind;
        builtintest::Params before, after;
        Events started;
    };
    const Case cases[] {
        { "chord", { { "type", 1 } }, { { "type", 3 }, { "shift", 5 } }, { on (10, 60, 80, 2), on (10, 64, 80, 2), on (10, 67, 80, 2) } },
        { "pitch", { { "pitch", 7 } }, { { "pitch", -3 } }, { on (10, 67, 100, 2) } },
        { "scale", { { "root", 0 } }, { { "root", 6 }, { "scale", 3 } }, { on (10, 60, 100, 2) } },
    };
    for (const auto& c : cases)
    {
        auto d = device (c.kind, c.before);
        EXPECT_EQ (block (*d, { on (10, 60, 100, 2) }), c.started) << c.kind;
        for (const auto& [id, value] : c.after)
            set (*d, id, value);
        Events ends;
        for (const auto& e : c.started)
            ends.push_back (off (200, e.data1, 2));
        EXPECT_EQ (block (*d, { off (200, 60, 2) }), ends) << c.kind;
    }
}

TEST (BuiltinNoteRewriters, AKeyStruckAgainUnderNewSettingsEndsItsOldPitchesFirst)
{
    // Two note-ons of one key and a single note-off: the first chord is ended at the second
    // note-on where it differs, so the one note-off leaves nothing sounding.
    auto chord = device ("chord", { { "type", 0 } });
    EXPECT_EQ (block (*chord, { on (0, 60, 100) }), (Events { on (0, 60, 80), on (0, 72, 80) }));
    set (*chord, "type", 6);
    EXPECT_EQ (block (*chord, { on (50, 60, 100) }), (Events { off (50, 72), on (50, 60, 80), on (50, 67, 80) }));
    EXPECT_EQ (block (*chord, { off (60, 60) }), (Events { off (60, 60), off (60, 67) }));
    // A note-off whose note-on came before the device saw it uses the current settings.
    EXPECT_EQ (block (*chord, { off (70, 40) }), (Events { off (70, 40), off (70, 47) }));
}
