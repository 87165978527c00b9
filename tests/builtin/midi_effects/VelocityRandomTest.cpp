// Velocity and Random: note-ons reshaped or moved one at a time, each device drawing from its
// own generator; note-offs end what the note-ons became.

#include "MidiFxTestSupport.h"
#include "builtin/midi_effects/BuiltinRandomProcessor.h"
#include "builtin/midi_effects/BuiltinVelocityProcessor.h"

#include <set>

using namespace midifxtest;
using builtintest::set;

namespace
{
// Sends one note-on through the device and returns its new velocity, checking that position,
// channel and pitch stay as they were. Each call also uses up one number of the device's
// generator, which matters to the tests that follow the sequence.
int velocityOut (juce::AudioProcessor& d, int velocity)
{
    const auto out = block (d, { on (3, 60, velocity, 4) });
    EXPECT_EQ (out.size(), 1u);
    EXPECT_TRUE (! out.empty() && out[0].position == 3 && out[0].status == 0x93 && out[0].data1 == 60);
    // ASSERT macros need a function returning void, so an empty result is handled here. -1 matches
    // no real velocity, and the caller's comparison fails as well.
    return out.empty() ? -1 : out[0].data2;
}

/** The curve in double precision: round(clamp((v/127)^E · G, 0, 1) · (hi − lo) + lo). */
double velocityModel (int v, double drive, double compand, double lo, double hi)
{
    // Compand 1 gives the exponent 0.25, which lifts soft notes, and -1 gives 1.75, which lowers
    // them. Drive 0 to 1 gives a gain of 0.25 to 2.
    const double y = std::clamp (std::pow (std::min (v / 127.0, 1.0), 1.0 - 0.75 * compand) * (drive * 1.75 + 0.25), 0.0, 1.0);
    // The result is left unrounded so that callers can see how close it lies to a rounding tie.
    return y * (hi - lo) + lo;
}
} // namespace

TEST (BuiltinVelocity, WorkedNumbersOfTheDefaultCurve)
{
    // With drive 0.5 the gain is 1.125: velocity 100 gives 100/127 × 1.125 = 0.8858, and × 126 + 1
    // = 112.6, so 113. 112 is the last input below the clamp; from 113 on the output is 127.
    auto v = device ("velocity");
    struct Case { int in, out; };
    for (const auto& c : { Case { 100, 113 }, Case { 64, 72 }, Case { 1, 2 }, Case { 112, 126 }, Case { 113, 127 }, Case { 120, 127 },
                           Case { 127, 127 } })
        EXPECT_EQ (velocityOut (*v, c.in), c.out) << c.in;

    auto soft = device ("velocity", { { "drive", 0 } });
    EXPECT_EQ (velocityOut (*soft, 127), 33) << "0.25 × 126 + 1 = 32.5, rounded away from zero";
}

TEST (BuiltinVelocity, CurveAndRangeMatchTheModelAndTheRangeEitherWayRound)
{
    struct Setting { float drive, compand, lo, hi; };
    // The second setting reaches its top early: from velocity 8 on, (8/127)^0.25 × 2 is just over
    // 1 and the output stays at 100. With 64 to 64 the range has no width, so every input gives
    // 64.
    for (const auto& s : { Setting { 0.5f, 0, 1, 127 }, Setting { 1, 1, 20, 100 }, Setting { 0.2f, -1, 40, 41 }, Setting { 0.8f, 0.5f, 64, 64 },
                           Setting { 0, -0.3f, 1, 127 } })
    {
        auto forward = device ("velocity", { { "drive", s.drive }, { "compand", s.compand }, { "min", s.lo }, { "max", s.hi } });
        auto swapped = device ("velocity", { { "drive", s.drive }, { "compand", s.compand }, { "min", s.hi }, { "max", s.lo } });
        for (int in = 1; in <= 127; ++in)
        {
            const double model = velocityModel (in, s.drive, s.compand, s.lo, s.hi);
            const int a = velocityOut (*forward, in), b = velocityOut (*swapped, in);
            EXPECT_EQ (a, b) << "min and max swapped, velocity " << in;
            // Near a half, single and double precision may round to different sides, so the model
            // is not compared there. The last setting has such a case: velocity 127 gives 0.25 ×
            // 126 + 1 = 32.5. The two devices must still agree with each other.
            if (std::abs (model - std::floor (model) - 0.5) > 1e-3) // away from a rounding tie
                EXPECT_EQ (a, (int) std::lround (model)) << "velocity " << in << " drive " << s.drive << " compand " << s.compand;
        }
    }
}

TEST (BuiltinVelocity, NoteOffsAndOtherEventsPassUntouched)
{
    // Full drive and full random would visibly change any velocity that was treated as a note-on.
    auto v = device ("velocity", { { "drive", 1 }, { "random", 1 } });
    // The second event is a note-on with velocity 0. Raising it to 1 or more would start a note
    // instead of ending one. The third keeps its release velocity of 77.
    const Events others { off (0, 60, 3), { 5, 0x91, 62, 0 }, { 6, 0x84, 62, 77 }, cc (7, 64, 127), pressure (8, 20) };
    EXPECT_EQ (block (*v, others), others);
    EXPECT_TRUE (block (*v, {}).empty());
}

TEST (BuiltinVelocity, EveryNoteOnDrawsOnceFromTheDevicesGenerator)
{
    // With random 0 the draw still happens: the second note-on, with random 1, uses the second
    // number of the sequence. z = y + (2r − 1) · 0.25 around the default curve.
    auto v = device ("velocity", { { "random", 0 } });
    auto& velocity = dynamic_cast<BuiltinVelocityProcessor&> (*v);
    // The seed is set before the first note, so the device and the reference start at the same
    // point of the same sequence.
    velocity.setRandomSeed (1234);
    juce::Random reference (1234);
    EXPECT_EQ (velocityOut (*v, 100), 113);
    reference.nextFloat();
    set (*v, "random", 1);
    for (int k = 0; k < 20; ++k)
    {
        const float r = reference.nextFloat();
        // The model runs with the range 0 to 1 to give the bare curve value, 0.709 for velocity
        // 80. The draw moves it by up to 0.25 either way, so the output lies between about 59 and
        // 122 and the clamp is not reached.
        const double z = std::clamp (velocityModel (80, 0.5, 0, 0, 1) + (2.0 * r - 1.0) * 0.25, 0.0, 1.0);
        const double expected = z * 126.0 + 1.0;
        // The note is played before the tie check, so a skipped comparison still uses one number
        // on both sides and the sequences stay in step.
        const int out = velocityOut (*v, 80);
        if (std::abs (expected - std::floor (expected) - 0.5) > 1e-3)
            EXPECT_EQ (out, (int) std::lround (expected)) << "draw " << k;
    }
}

TEST (BuiltinRandom, ChanceZeroChangesNothingButStillDraws)
{
    auto r = device ("random", { { "chance", 0 }, { "mode", 1 } });
    dynamic_cast<BuiltinRandomProcessor&> (*r).setRandomSeed (7);
    // Two note-ons mean two draws. The controller and the note-offs take none, and a note-on that
    // fails the chance takes no second number for an offset.
    const Events in { on (0, 60, 100), cc (1, 1, 3), on (2, 61, 90, 2), off (9, 60), off (9, 61, 2) };
    EXPECT_EQ (block (*r, in), in);

    // Two draws happened; the third decides (below chance 1) and the fourth gives the offset.
    juce::Random reference (7);
    reference.nextFloat();
    reference.nextFloat();
    reference.nextFloat();
    // A draw of 0 to 7 less 3 gives an offset of -3 to +4, so the note 70 becomes 67 to 74.
    const int expected = 70 + reference.nextInt (8) - 3;
    set (*r, "chance", 1);
    EXPECT_EQ (block (*r, { on (40, 70, 100) }), (Events { on (40, expected, 100) }));
}

TEST (BuiltinRandom, MovedAndAddedNotesEndWithTheirKey)
{
    // Mended: the stated rule passed each note-off as it came, so moved and added notes hung.
    for (int mode : { 0, 1, 2 })
        for (int trial = 0; trial < 40; ++trial)
        {
            auto r = device ("random", { { "chance", 1 }, { "mode", (float) mode }, { "scale", 12 }, { "choices", 5 } });
            const auto started = block (*r, { on (20, 64, 100, 6) });
            ASSERT_EQ (started.size(), mode == 0 ? 2u : 1u);
            // A set is used because in Add mode the added note can fall on 64 itself, and then one
            // pitch is sounding, not two.
            std::set<int> sounding;
            for (const auto& e : started)
            {
                EXPECT_TRUE (e.isNoteOn() && e.position == 20 && e.channel() == 6 && e.data2 == 100);
                sounding.insert (e.data1);
            }
            if (mode == 0)
                EXPECT_EQ (started[0].data1, 64) << "Add: the incoming note first";
            std::set<int> ended;
            for (const auto& e : block (*r, { off (300, 64, 6) }))
            {
                EXPECT_TRUE (e.isNoteOff() && e.position == 300 && e.channel() == 6);
                ended.insert (e.data1);
            }
            EXPECT_EQ (ended, sounding) << "mode " << mode;
        }
}

TEST (BuiltinRandom, OffsetsSpanTheStatedRangesAndStayOnTheKeyboard)
{
    struct Case { int mode, scale, choices, note, low, high; };
    // Rnd and Add draw scale + 1 offsets starting at minus half the scale, rounded down; Alt draws
    // as many offsets as there are choices. At the ends of the keyboard the pitch is clamped: note
    // 0 with scale 24 draws -12 to +12 but gives only 0 to 12.
    const Case cases[] {
        { 1, 7, 3, 60, 57, 64 },   // Rnd, scale 7: −3 to +4
        { 0, 7, 3, 60, 57, 64 },   // Add: the added note, same range
        { 2, 7, 3, 60, 59, 61 },   // Alt, choices 3: −1 to +1
        { 2, 24, 12, 60, 54, 65 }, // Alt, choices 12: −6 to +5
        { 1, 24, 3, 0, 0, 12 },    // a note 0 moved down stays 0
        { 1, 24, 3, 127, 115, 127 },
    };
    for (const auto& c : cases)
    {
        auto r = device ("random", { { "chance", 1 }, { "mode", (float) c.mode }, { "scale", (float) c.scale }, { "choices", (float) c.choices } });
        std::set<int> seen;
        // The widest case has 25 offsets. With even draws, the chance that 600 notes miss a given
        // one is (24/25)^600, about 2 in 100000000000.
        for (int k = 0; k < 600; ++k)
        {
            const auto out = block (*r, { on (0, c.note, 50), off (1, c.note) });
            // In Add mode the played note comes first and the added one second; in the other modes
            // the moved note is the only note-on. The note-off in the same block leaves no key
            // held for the next round.
            seen.insert (out[c.mode == 0 ? 1 : 0].data1);
        }
        std::set<int> all;
        for (int p = c.low; p <= c.high; ++p)
            all.insert (p);
        // Equal sets prove both sides: no pitch falls outside the range and each pitch inside it
        // turns up.
        EXPECT_EQ (seen, all) << "mode " << c.mode << " note " << c.note;
    }
}

TEST (BuiltinRandom, AddedNoteOnThePlayedPitchNeedsOneNoteOff)
{
    // Scale 1 gives offsets 0 or +1: an added note on the played pitch doubles the note-on but
    // ends with the one incoming note-off.
    auto r = device ("random", { { "chance", 1 }, { "mode", 0 }, { "scale", 1 } });
    bool sawDouble = false;
    for (int k = 0; k < 100 && ! sawDouble; ++k)
    {
        const auto out = block (*r, { on (0, 60, 90), off (10, 60) });
        // Offset 0 gives two note-ons of 60 and a single note-off, three events. Offset 1 gives 60
        // and 61, each with its own note-off, four events.
        sawDouble = out.size() == 3 && out[1] == on (0, 60, 90);
        if (sawDouble)
            EXPECT_EQ (out[2], off (10, 60));
        else
            EXPECT_EQ (out, (Events { on (0, 60, 90), on (0, 61, 90), off (10, 60), off (10, 61) }));
    }
    EXPECT_TRUE (sawDouble);
}

TEST (BuiltinRandom, TwoInstancesDrawDifferentSequences)
{
    // Each device seeds its own generator at construction.
    auto a = device ("random", { { "chance", 1 }, { "mode", 1 }, { "scale", 24 } });
    auto b = device ("random", { { "chance", 1 }, { "mode", 1 }, { "scale", 24 } });
    Events in;
    for (int i = 0; i < 32; ++i)
        in.push_back (on (i, 60, 100));
    // Scale 24 allows 25 offsets, so two single notes would often agree by chance. 32 independent
    // draws in a row practically cannot.
    EXPECT_NE (block (*a, in), block (*b, in));
}
