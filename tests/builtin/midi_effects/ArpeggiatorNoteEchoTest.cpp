// Arpeggiator and Note Echo: the events each block returns, with their exact sample positions,
// against the step and echo arithmetic worked out by hand (120 BPM unless a play head says
// otherwise; time counted by the length of the buffers actually passed).

#include "MidiFxTestSupport.h"
#include "builtin/midi_effects/BuiltinArpeggiatorProcessor.h"

using namespace midifxtest;
using builtintest::set;

namespace
{
/** A play head that reports a tempo. */
struct Head : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setBpm (bpm);
        return info;
    }
    double bpm = 120.0;
};

Events noteOnsOf (const Events& events)
{
    Events ons;
    for (const auto& e : events)
        if (e.isNoteOn())
            ons.push_back (e);
    return ons;
}

std::vector<int> pitchesOf (const Events& events)
{
    std::vector<int> pitches;
    for (const auto& e : events)
        pitches.push_back (e.data1);
    return pitches;
}

/** Holds the notes in the first block, then runs blocks of 1000 samples (a 1/16 step of 6000
    samples is six of them) until `count` steps have sounded: the note-ons of those steps. */
Events arpeggio (juce::AudioProcessor& arp, const std::vector<int>& notes, int count)
{
    Events press;
    for (int n : notes)
        press.push_back (on (0, n, 90));
    Timeline t { arp };
    t.run (press, 1000);
    while ((int) noteOnsOf (t.all).size() < count)
        t.run ({}, 1000);
    return noteOnsOf (t.all);
}
} // namespace

TEST (BuiltinArpeggiator, StepsEverySixteenthAtSampleZeroOfTheBlockThatReachesIt)
{
    // 1/16 at 120 BPM and 48 kHz is 6000 samples: with 1000-sample blocks the steps land at the
    // start of blocks 5, 11, 17 (the block holding the keys counts as the first 1000).
    auto arp = device ("arpeggiator", { { "steps", 1 } });
    Timeline t { *arp };
    t.run ({ on (250, 60, 90), cc (300, 7, 100) }, 1000);
    EXPECT_EQ (t.all, (Events { cc (300, 7, 100) })) << "the keys are consumed, other events pass";
    t.idle (17, 1000);
    EXPECT_EQ (t.all, (Events { cc (300, 7, 100), on (5000, 60, 100), off (11000, 60), on (11000, 60, 100), off (17000, 60),
                                on (17000, 60, 100) }));

    // 1/32 is 3000 samples.
    auto fast = device ("arp", { { "rate", 5 }, { "steps", 1 } });
    Timeline u { *fast };
    u.run ({ on (0, 50, 90) }, 1000);
    u.idle (5, 1000);
    EXPECT_EQ (noteOnsOf (u.all), (Events { on (2000, 50, 100), on (5000, 50, 100) }));
}

TEST (BuiltinArpeggiator, TimeIsTheLengthOfEachBufferPassedWhateverTheBlockSizeAtLoad)
{
    // Loaded with 512-sample blocks, run with lengths that change every block: the total number
    // of steps after each block is floor(samples so far / 6000).
    auto arp = device ("arpeggiator", { { "steps", 1 } });
    const int lengths[] { 100, 3000, 2900, 1, 5999, 1, 64, 12000, 17, 4096, 4096, 4096 };
    Timeline t { *arp };
    int64_t total = 0;
    for (size_t b = 0; b < std::size (lengths); ++b)
    {
        const auto out = t.run (b == 0 ? Events { on (10, 64, 90) } : Events {}, lengths[b]);
        const int64_t before = total / 6000;
        total += lengths[b];
        const auto ons = noteOnsOf (out);
        EXPECT_EQ ((int64_t) ons.size(), total / 6000 - before) << "block " << b;
        for (const auto& e : out)
            EXPECT_EQ (e.position, 0) << "block " << b;
    }
}

TEST (BuiltinArpeggiator, StylesAndOctavesFollowTheIndexTables)
{
    struct Case
    {
        int style, steps, distance;
        std::vector<int> held, pitches;
    };
    const Case cases[] {
        // One note, steps 8, distance 12: eight octaves, clamped to 127, then again.
        { 0, 8, 12, { 60 }, { 60, 72, 84, 96, 108, 120, 127, 127, 60 } },
        // Three notes, steps 3 (one octave): Up, Down, UpDown 0 1 2 1, DownUp 2 1 0 1.
        { 0, 3, 12, { 60, 64, 67 }, { 60, 64, 67, 60, 64 } },
        { 1, 3, 12, { 60, 64, 67 }, { 67, 64, 60, 67, 64 } },
        { 2, 3, 12, { 60, 64, 67 }, { 60, 64, 67, 64, 60, 64, 67, 64 } },
        { 3, 3, 12, { 60, 64, 67 }, { 67, 64, 60, 64, 67, 64, 60, 64 } },
        // Two notes, steps 4: two octaves, the octave moving every n steps.
        { 0, 4, -7, { 60, 62 }, { 60, 62, 53, 55, 60 } },
        // Distance 0 steps by 12 outside "Chord".
        { 0, 2, 0, { 40 }, { 40, 52, 40 } },
        // Two notes, "UpDown" with n = 2: P = 2, indices 0 1 0 1.
        { 2, 2, 12, { 48, 50 }, { 48, 50, 48, 50 } },
    };
    for (const auto& c : cases)
    {
        auto arp = device ("arpeggiator", { { "style", (float) c.style }, { "steps", (float) c.steps }, { "distance", (float) c.distance } });
        const auto ons = arpeggio (*arp, c.held, (int) c.pitches.size());
        EXPECT_EQ (pitchesOf (ons), c.pitches) << "style " << c.style << " steps " << c.steps;
    }
}

TEST (BuiltinArpeggiator, ChordStyleReleasesEveryChordItStarted)
{
    // Mended: the stated "Chord" style never ended its notes, so every step piled up voices.
    // Each chord now ends at the next step and when the keys are released.
    auto arp = device ("arpeggiator", { { "style", 4 }, { "distance", 12 } });
    Timeline t { *arp };
    t.run ({ on (0, 60, 90), on (0, 64, 90) }, 1000);
    t.idle (11, 1000);
    EXPECT_EQ (t.all, (Events { on (5000, 60, 100), on (5000, 64, 100), off (11000, 60), off (11000, 64), on (11000, 72, 100),
                                on (11000, 76, 100) }));
    const auto release = t.run ({ off (700, 60), off (700, 64) }, 1000);
    EXPECT_EQ (release, (Events { off (0, 72), off (0, 76) }));
    t.idle (12, 1000);
    EXPECT_EQ (t.all.size(), 8u) << "nothing after the release";

    // Distance 0 replays the same pitches, each chord ended before the next.
    auto same = device ("arpeggiator", { { "style", 4 }, { "distance", 0 } });
    Timeline u { *same };
    u.run ({ on (0, 50, 90) }, 6000);
    u.run ({}, 6000);
    EXPECT_EQ (u.all, (Events { on (0, 50, 100), off (6000, 50), on (6000, 50, 100) }));
}

TEST (BuiltinArpeggiator, ReleaseEndsTheSoundingNoteOnceAndStartsThePatternOver)
{
    auto arp = device ("arpeggiator", { { "steps", 8 } });
    Timeline t { *arp };
    t.run ({ on (0, 60, 90), on (0, 67, 90) }, 6000);
    t.run ({}, 6000); // steps 60, 67
    // A note-off on another channel releases the pitch too: notes are known by pitch alone.
    const auto partial = t.run ({ off (10, 67, 9) }, 6000);
    EXPECT_EQ (partial, (Events { off (0, 67), on (0, 84, 100) })) << "k = 2, one held note: octave 2 ÷ 1 mod 8 = 2";
    const auto release = t.run ({ off (10, 60, 3) }, 1000);
    EXPECT_EQ (release, (Events { off (0, 84) }));
    // Phase and counter start over: the next press steps from the first note after 6000 samples.
    t.run ({ on (0, 55, 90) }, 5999);
    const auto first = t.run ({}, 1);
    EXPECT_EQ (first, (Events { on (0, 55, 100) }));
}

TEST (BuiltinArpeggiator, HoldKeepsPitchesUntilTheirNoteOffsAfterItIsTurnedOff)
{
    auto arp = device ("arpeggiator", { { "hold", 1 }, { "steps", 1 } });
    Timeline t { *arp };
    t.run ({ on (0, 60, 90), off (100, 60) }, 6000);
    EXPECT_EQ (t.all, (Events { on (0, 60, 100) })) << "the note-off is ignored while holding";
    set (*arp, "hold", 0);
    t.run ({}, 6000);
    EXPECT_EQ (noteOnsOf (t.all).size(), 2u) << "still held after hold is turned off";
    const auto release = t.run ({ off (5, 60) }, 100);
    EXPECT_EQ (release, (Events { off (0, 60) }));
}

TEST (BuiltinArpeggiator, RandomStyleDrawsFromTheDevicesOwnGenerator)
{
    // Two devices seeded alike play alike, whatever else draws in between; the choice is the
    // framework generator's nextInt (n).
    auto a = device ("arpeggiator", { { "style", 5 }, { "steps", 4 } });
    auto b = device ("arpeggiator", { { "style", 5 }, { "steps", 4 } });
    dynamic_cast<BuiltinArpeggiatorProcessor&> (*a).setRandomSeed (99);
    dynamic_cast<BuiltinArpeggiatorProcessor&> (*b).setRandomSeed (99);
    const std::vector<int> held { 60, 63, 67, 70 };
    const auto ons = arpeggio (*a, held, 24);
    juce::Random::getSystemRandom().nextInt (1000);
    EXPECT_EQ (ons, arpeggio (*b, held, 24));
    juce::Random reference (99);
    for (size_t k = 0; k < ons.size(); ++k)
        EXPECT_EQ (ons[k].data1, held[(size_t) reference.nextInt (4)]) << "step " << k << " (steps 4 over 4 notes: one octave)";
}

TEST (BuiltinArpeggiator, StepLengthFollowsThePlayHeadTempo)
{
    // 1/16 at 90 BPM: 0.25 × 60/90 × 48000 = 8000 samples.
    auto arp = device ("arpeggiator", { { "steps", 1 } });
    Head head;
    head.bpm = 90.0;
    arp->setPlayHead (&head);
    Timeline t { *arp };
    t.run ({ on (0, 60, 90) }, 1000);
    t.idle (15, 1000);
    EXPECT_EQ (noteOnsOf (t.all), (Events { on (7000, 60, 100), on (15000, 60, 100) }));
    arp->setPlayHead (nullptr);
}

TEST (BuiltinNoteEcho, EchoesAtTheirSampleInBlocksOfOneSample)
{
    // Sync "1/8" (default) at 120 BPM is 0.25 s = 12000 samples; feedback 0.4 from velocity 100
    // gives echoes of 40, 16 and 6 (6 < 9 ends the chain). The first echo's note-off follows by
    // trunc(48000 × 0.07999999821) = 3839 samples, the later ones' by trunc(48000 × 0.1000000015) = 4800.
    auto echo = device ("note-echo");
    Timeline t { *echo };
    t.run ({ on (0, 60, 100) }, 1);
    t.idle (45000, 1);
    EXPECT_EQ (t.all, (Events { on (0, 60, 100), on (12000, 60, 40), off (15839, 60), on (24000, 60, 16), off (28800, 60),
                                on (36000, 60, 6), off (40800, 60) }));

    // "Free" with its default time of 0.25 s gives the same 12000 samples.
    auto free = device ("noteecho", { { "sync", 0 }, { "feedback", 0 }, { "pitch", -12 } });
    Timeline u { *free };
    u.run ({ on (0, 72, 127, 4) }, 1);
    u.idle (16000, 1);
    EXPECT_EQ (u.all, (Events { on (0, 72, 127, 4), on (12000, 60, 1), off (15839, 60) }))
        << "feedback 0: one echo at velocity 1 on channel 1, no repeat";
}

TEST (BuiltinNoteEcho, EchoLandsAtSampleZeroOfTheTwentyFourthBlock)
{
    // 12000 − 23 × 512 = 224 is still above 0 after 23 blocks; the 24th block takes it.
    auto echo = device ("note-echo", { { "feedback", 0.5f }, { "pitch", 3 } });
    Timeline t { *echo };
    t.run ({ on (300, 60, 64), off (400, 60) }, 512);
    t.idle (60, 512);
    EXPECT_EQ (t.all, (Events { on (300, 60, 64), off (400, 60), on (24 * 512, 63, 32),
                                // 12000 + 3839 = 15839 → the block ceil(15839 / 512) = 31 after.
                                off (31 * 512, 63),
                                // The repeat is queued when the echo fires: 24 blocks later again.
                                on (48 * 512, 66, 16),
                                // 12000 + 4800 = 16800 after that: ceil(16800 / 512) = 33 blocks.
                                off (57 * 512, 66) }))
        << "one climb of 3 semitones per repeat; the chain goes on past the shown blocks";
}

TEST (BuiltinNoteEcho, CountsDownByEachBuffersLength)
{
    // Blocks of changing length: the echo fires in the first block after the note's block whose
    // lengths add up to 12000 or more, at its sample 0.
    auto echo = device ("note-echo", { { "feedback", 0 } });
    const int lengths[] { 700, 5000, 1, 4096, 2900, 3, 17, 4096, 4096 };
    Timeline t { *echo };
    int64_t counted = 0, blockStart = 0, expectedOn = -1, expectedOff = -1;
    for (size_t b = 0; b < std::size (lengths); ++b)
    {
        if (b > 0)
        {
            const int64_t before = counted;
            counted += lengths[b];
            if (before < 12000 && counted >= 12000)
                expectedOn = blockStart;
            if (before < 15839 && counted >= 15839)
                expectedOff = blockStart;
        }
        t.run (b == 0 ? Events { on (600, 50, 100) } : Events {}, lengths[b]);
        blockStart += lengths[b];
    }
    ASSERT_GE (expectedOff, 0);
    EXPECT_EQ (t.all, (Events { on (600, 50, 100), on ((int) expectedOn, 50, 1), off ((int) expectedOff, 50) }));
}

TEST (BuiltinNoteEcho, EveryQueuedEchoKeepsItsNoteOffUnderAFlood)
{
    // Far more notes than the queue holds: echoes that do not fit are dropped as whole pairs, so
    // every echo that starts also ends.
    auto echo = device ("note-echo", { { "feedback", 0.95f } });
    Timeline t { *echo };
    for (int b = 0; b < 40; ++b)
    {
        Events in;
        for (int i = 0; i < 64; ++i)
        {
            in.push_back (on (i * 8, 36 + (i + b) % 60, 127));
            in.push_back (off (i * 8 + 4, 36 + (i + b) % 60));
        }
        t.run (in, 512);
    }
    t.idle (3000, 512);
    int open[128] {};
    for (const auto& e : t.all)
        open[e.data1] += e.isNoteOn() ? 1 : (e.isNoteOff() ? -1 : 0);
    for (int p = 0; p < 128; ++p)
        EXPECT_EQ (open[p], 0) << "pitch " << p;
    EXPECT_GT (t.all.size(), 40u * 128u) << "echoes were sent";
}
