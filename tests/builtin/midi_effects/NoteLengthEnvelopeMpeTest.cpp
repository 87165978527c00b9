// Note Length, Envelope MIDI and MPE Control: timers across blocks, the envelope stream and the
// expression scaling, with exact sample positions.

#include "MidiFxTestSupport.h"

using namespace midifxtest;
using builtintest::set;

TEST (BuiltinNoteLength, NoteOffLandsAtSample384OfTheNineteenthBlock)
{
    // 0.2 s at 48 kHz is 9600 samples, counted from the block after the note-on:
    // 9600 − 18 × 512 = 384.
    auto nl = device ("note-length");
    Timeline t { *nl };
    t.run ({ on (100, 60, 90), off (200, 60) }, 512);
    t.idle (19, 512);
    EXPECT_EQ (t.all, (Events { on (100, 60, 90), off (19 * 512 + 384, 60) })) << "Gate drops the player's note-off";
}

TEST (BuiltinNoteLength, NoteOffsStayOnTheNotesChannelAndInsideTheBlock)
{
    // Mended: the stated note-off went out on channel 1 (a note on channel 5 never ended) and,
    // for a timer equal to the block length, at position B, one past the block's last sample.
    auto nl = device ("notelength");
    Timeline t { *nl };
    t.run ({ on (0, 60, 90, 5), on (1, 60, 91, 6) }, 9600);
    const auto second = t.run ({}, 9600);
    EXPECT_TRUE (second.empty()) << "a timer of exactly the block carries into the next block";
    const auto third = t.run ({}, 9600);
    EXPECT_EQ (third, (Events { off (0, 60, 5), off (0, 60, 6) })) << "at its first sample, on each note's channel";
}

TEST (BuiltinNoteLength, GateAndTriggerAndRestrikes)
{
    struct Case
    {
        int mode;
        Events firstBlock;
        Events expected; // over 30 blocks of 512
    };
    const Case cases[] {
        // Gate: the player's note-off is dropped, the timer ends the note.
        { 0, { on (10, 64, 80), off (20, 64) }, { on (10, 64, 80), off (19 * 512 + 384, 64) } },
        // Trigger: the player's note-off passes, and the timer's follows all the same.
        { 1, { on (10, 64, 80), off (20, 64) }, { on (10, 64, 80), off (20, 64), off (19 * 512 + 384, 64) } },
        // Struck again before the timer runs out: a fresh timer and one note-off.
        { 0, { on (10, 64, 80), on (500, 64, 70) }, { on (10, 64, 80), on (500, 64, 70), off (19 * 512 + 384, 64) } },
        // A note-off for a note this device never timed passes: its note-on came before the
        // device was loaded, and dropping it would leave the note hanging.
        { 0, { off (40, 50, 3) }, { off (40, 50, 3) } },
        // Other events pass at their positions.
        { 0, { cc (3, 11, 5), bend (7, 0, 70) }, { cc (3, 11, 5), bend (7, 0, 70) } },
    };
    for (const auto& c : cases)
    {
        auto nl = device ("note-length", { { "mode", (float) c.mode } });
        Timeline t { *nl };
        t.run (c.firstBlock, 512);
        t.idle (29, 512);
        EXPECT_EQ (t.all, c.expected) << "mode " << c.mode;
    }
}

TEST (BuiltinNoteLength, GeneratedNoteOffsComeBeforeIncomingEventsAtTheirPosition)
{
    auto nl = device ("note-length");
    Timeline t { *nl };
    t.run ({ on (0, 60, 90) }, 512);
    t.idle (18, 512);
    EXPECT_EQ (t.run ({ on (384, 60, 99) }, 512), (Events { off (384, 60), on (384, 60, 99) }));
}

TEST (BuiltinNoteLength, TimersCountTheBuffersActuallyPassed)
{
    // Blocks of changing length: the note-off lands 9600 samples after the end of the note's block.
    auto nl = device ("note-length");
    const int lengths[] { 300, 1, 4096, 17, 2000, 3000, 64, 4096 };
    Timeline t { *nl };
    for (size_t b = 0; b < std::size (lengths); ++b)
        t.run (b == 0 ? Events { on (299, 72, 60) } : Events {}, lengths[b]);
    EXPECT_EQ (t.all, (Events { on (299, 72, 60), off (300 + 9600, 72) }));
}

TEST (BuiltinEnvelopeMidi, FirstBlockSendsZeroThenOnlyChanges)
{
    auto env = device ("envelope-midi");
    EXPECT_EQ (block (*env, { cc (5, 7, 1) }), (Events { cc (0, 1, 0), cc (5, 7, 1) }));
    EXPECT_TRUE (block (*env, {}).empty());
    EXPECT_EQ (block (*env, { off (3, 60) }), (Events { off (3, 60) })) << "a note-off with nothing held leaves the count at 0";
    EXPECT_EQ (block (*env, {}, 4800), Events {});
}

TEST (BuiltinEnvelopeMidi, RunsAtTheStatedAttackAndReleaseTimes)
{
    // Mended: the stated one-sample coefficient applied once per 32 samples ran 32 times slower
    // than set (80 only after 150 blocks). The level after t seconds of attack is
    // 1 − exp(−t / attack): with 0.05 s and blocks of 480 samples (0.01 s) the values are
    // round(127 (1 − e^(−0.2 k))) = 23, 42, 57, 70, 80, and after `attack` seconds 1 − 1/e.
    auto env = device ("envelope-midi");
    Timeline t { *env };
    EXPECT_EQ (t.run ({ on (100, 60, 90) }, 480), (Events { cc (0, 1, 23), on (100, 60, 90) }));
    std::vector<int> values;
    for (int k = 0; k < 4; ++k)
        for (const auto& e : t.run ({}, 480))
            values.push_back (e.data2);
    EXPECT_EQ (values, (std::vector<int> { 42, 57, 70, 80 }));

    // The same 0.05 s in blocks of other lengths reaches the same value.
    auto other = device ("envelopemidi");
    Timeline u { *other };
    u.run ({ on (0, 60, 90) }, 100);
    u.run ({}, 1700);
    u.run ({}, 1);
    u.run ({}, 599);
    EXPECT_EQ (u.all.back(), cc (1801, 1, 80)) << "at sample 0 of the last block";

    // Release, 0.3 s from the level of 0.05 s (1 − 1/e): 0.3 s later it stands at (1 − 1/e)/e.
    Timeline r { *env };
    r.run ({ off (0, 60) }, 4800);
    r.run ({}, 9600);
    const double expected = 127.0 * (1.0 - std::exp (-1.0)) * std::exp (-1.0);
    EXPECT_EQ (r.all.back(), cc (4800, 1, (int) std::lround (expected)));
}

TEST (BuiltinEnvelopeMidi, DestinationsAmountAndTheHeldCount)
{
    struct Case { int dest; Ev first; };
    for (const auto& c : { Case { 0, cc (0, 1, 0) }, Case { 1, pressure (0, 0) }, Case { 2, cc (0, 16, 0) } })
    {
        auto env = device ("envelope-midi", { { "dest", (float) c.dest }, { "amount", 0.5f }, { "attack", 0.001f } });
        EXPECT_EQ (block (*env, {}), (Events { c.first })) << "dest " << c.dest;
        // A velocity-0 note-on counts as a note-off; extra note-offs never drive the count below 0,
        // so one more note-on holds a note.
        const auto out = block (*env, { off (1, 1), { 2, 0x90, 1, 0 }, on (3, 60, 90), { 4, 0x90, 60, 0 }, off (5, 60), on (6, 61, 90) }, 4800);
        ASSERT_EQ (out.size(), 7u);
        // Held for 4800 samples with a 1 ms attack: the level is 1, the value round(127 × 0.5).
        auto expected = c.first;
        (c.dest == 1 ? expected.data1 : expected.data2) = 64;
        EXPECT_EQ (out[0], expected) << "dest " << c.dest;
    }
}

TEST (BuiltinMpeControl, ScalesSlideAndPressureOnly)
{
    auto mpe = device ("mpe-control");
    const Events in { cc (0, 74, 127, 2), cc (1, 74, 1, 3), cc (2, 74, 0, 4), pressure (3, 127, 5), pressure (4, 1, 6), pressure (5, 0),
                      cc (6, 75, 127), { 7, 0xA2, 60, 127 }, bend (8, 0, 127, 9), on (9, 60, 100) };
    const Events halved { cc (0, 74, 64, 2), cc (1, 74, 1, 3), cc (2, 74, 0, 4), pressure (3, 64, 5), pressure (4, 1, 6), pressure (5, 0),
                          cc (6, 75, 127), { 7, 0xA2, 60, 127 }, bend (8, 0, 127, 9), on (9, 60, 100) };
    EXPECT_EQ (block (*mpe, in), halved);
    EXPECT_TRUE (block (*mpe, {}).empty());

    set (*mpe, "slide", 0.25f);
    set (*mpe, "pressure", 1);
    EXPECT_EQ (block (*mpe, { cc (0, 74, 100), pressure (1, 100) }), (Events { cc (0, 74, 25), pressure (1, 100) }));

    set (*mpe, "mpe", 0);
    EXPECT_EQ (block (*mpe, in), in);
}
