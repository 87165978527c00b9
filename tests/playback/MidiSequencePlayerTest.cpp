// Playing note sequences block by block: sample positions against the closed form beat x rate x 60 / tempo,
// back-to-back notes of one pitch, the transport loop's cut and continuation, MPE expression messages,
// releases, and no allocation or lock in a block.
#include "playback/MidiSequencePlayer.h"
#include "support/RealtimeCounter.h"

#include <gtest/gtest.h>
#include <cmath>
#include <memory>
#include <vector>

using namespace orvantix::test;

namespace
{
// Feeds sequences to a MidiSequencePlayer block by block and checks which MIDI messages come out,
// at which sample and in what order. The helpers build notes and a transport, then playBlocks
// renders consecutive blocks and collect turns their messages into events counted from the first
// block's start. The player remembers sounding notes between renderBlock calls, so the blocks of
// one player must follow each other as the transport would. Tests that cross a loop end work out
// the start beats themselves, because playBlocks never wraps.
constexpr double rate = 48000.0, tempo = 120.0;
constexpr double samplesPerBeat = rate * 60.0 / tempo;   // 24000

struct Event
{
    int64_t sample;   // from the first block's start
    uint8_t status, data1, data2;
};

SeqNote seqNote (int pitch, double start, double length, int channel = 1)
{
    SeqNote n;
    n.pitch = (uint8_t) pitch;
    n.startBeat = start;
    n.lengthBeats = length;
    n.velocity = 100;
    // Differs from the 0 that releaseAll sends, so a test can tell an ordinary note-off from a
    // forced one.
    n.releaseVelocity = 10;
    // Counted from 1, while the status byte counts from 0: channel 3 gives a note-on of 0x92.
    n.channel = (uint8_t) channel;
    return n;
}

SequenceTransport transport (bool looping = false, double loopStart = 0.0, double loopEnd = 16.0, double arrangement = 64.0)
{
    SequenceTransport t;
    t.sampleRate = rate;
    t.tempo = tempo;
    t.looping = looping;
    t.loopStartBeat = loopStart;
    t.loopEndBeat = loopEnd;
    t.arrangementBeats = arrangement;
    return t;
}

void collect (const juce::MidiBuffer& buffer, int64_t offset, std::vector<Event>& into)
{
    for (const auto meta : buffer)
    {
        const auto* d = meta.data;
        // Messages differ in length: channel pressure has two bytes, so reading a third would run
        // past its data. Absent bytes are stored as 0.
        into.push_back ({ offset + meta.samplePosition, d[0], meta.numBytes > 1 ? d[1] : (uint8_t) 0,
                          meta.numBytes > 2 ? d[2] : (uint8_t) 0 });
    }
}

// Consecutive blocks of n samples from a start beat, without a transport loop.
std::vector<Event> playBlocks (MidiSequencePlayer& player, const MidiSequence* sequence, double startBeat, int blocks, int n,
                               const SequenceTransport& t = transport())
{
    std::vector<Event> events;
    juce::MidiBuffer buffer;
    buffer.ensureSize (8192);
    for (int b = 0; b < blocks; ++b)
    {
        buffer.clear();
        // The start beat comes from the block index instead of a running sum, so rounding errors
        // do not build up over thousands of blocks. With 128 samples, block 3 starts 384 / 24000 =
        // 0.016 beats after startBeat.
        player.renderBlock (buffer, sequence, t, startBeat + (double) b * n / samplesPerBeat, n);
        collect (buffer, (int64_t) b * n, events);
    }
    return events;
}

// The mask drops the channel: 0x92 & 0xF0 is 0x90. Velocity is not looked at, so a note-on of
// velocity 0 would count as on.
bool isOn (const Event& e) { return (e.status & 0xF0) == 0x90; }
bool isOff (const Event& e) { return (e.status & 0xF0) == 0x80; }
} // namespace

TEST (SequencePlayback, NotesLandOnTheSamplesTheirBeatsGive)
{
    // Starts are 1200 samples apart and each note lasts 960, so notes never overlap and the i-th
    // on and i-th off both belong to note i. The last ends at beat 100.003, inside the 101 beats
    // played but past the helper's default arrangement of 64.
    std::vector<SeqNote> notes;
    for (int i = 0; i < 2000; ++i)
        notes.push_back (seqNote (i % 100, i * 0.05 + 0.013, 0.04));
    const auto sequence = MidiSequence::fromNotes (notes);
    MidiSequencePlayer player;
    const auto events = playBlocks (player, sequence.get(), 0.0, (int) (101 * samplesPerBeat / 128), 128,
                                   transport (false, 0.0, 16.0, 128.0));

    std::vector<int64_t> ons, offs;
    for (const auto& e : events)
        (isOn (e) ? ons : offs).push_back (e.sample);
    ASSERT_EQ (ons.size(), 2000u);
    ASSERT_EQ (offs.size(), 2000u);
    for (int i = 0; i < 2000; ++i)
    {
        const double start = i * 0.05 + 0.013;
        // One sample of tolerance leaves room for a note-on held back to its block's last sample,
        // as the next test pins down.
        EXPECT_NEAR ((double) ons[(size_t) i], std::round (start * samplesPerBeat), 1.0) << i;
        EXPECT_NEAR ((double) offs[(size_t) i], std::round ((start + 0.04) * samplesPerBeat), 1.0) << i;
    }
}

TEST (SequencePlayback, ANoteOnJustBeforeTheBlockEndStaysOnTheLastSample)
{
    const double beat = 511.7 / samplesPerBeat;   // rounds to 512, past the last sample of a 512-sample block
    const auto sequence = MidiSequence::fromNotes ({ seqNote (60, beat, 1.0) });
    MidiSequencePlayer player;
    const auto events = playBlocks (player, sequence.get(), 0.0, 1, 512);
    // The note lasts 24000 samples, so its note-off lies far beyond this single block.
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (events[0].sample, 511);
    EXPECT_TRUE (isOn (events[0]));
}

// Same-pitch notes given out of time order (as a looped clip flattens them: 0, 2, 4, 6, then 1, 3, 5, 7) all
// sound, each note-off ahead of the next note-on at the same sample.
TEST (SequencePlayback, BackToBackNotesOfOnePitchAreNeverLost)
{
    std::vector<SeqNote> notes;
    for (double start : { 0.0, 2.0, 4.0, 6.0, 1.0, 3.0, 5.0, 7.0 })
        notes.push_back (seqNote (60, start, 1.0));
    const auto sequence = MidiSequence::fromNotes (notes);
    MidiSequencePlayer player;
    // 457 samples per block: no beat falls on a block boundary.
    const auto events = playBlocks (player, sequence.get(), 0.0, (int) (9 * samplesPerBeat / 457) + 1, 457);

    ASSERT_EQ (events.size(), 16u);
    for (size_t i = 0; i < events.size(); ++i)
    {
        const bool expectOn = i % 2 == 0;
        EXPECT_EQ (isOn (events[i]), expectOn) << i;
        // Integer division pairs each off with the following on: events 1 and 2 both give beat 1,
        // events 3 and 4 beat 2. Together with the parity check this demands the off first.
        const double beat = (double) ((i + 1) / 2);
        EXPECT_EQ (events[i].sample, (int64_t) std::llround (beat * samplesPerBeat)) << i;
    }
}

TEST (SequencePlayback, TheTransportLoopCutsNotesAndContinuesFromItsStart)
{
    // Loop 0..4; the block runs from 256 samples before beat 4 to 256 after it.
    const auto sequence = MidiSequence::fromNotes ({ seqNote (60, 3.0, 2.0), seqNote (62, 0.0, 0.5) });
    MidiSequencePlayer player;
    const auto t = transport (true, 0.0, 4.0);
    juce::MidiBuffer buffer;
    buffer.ensureSize (4096);
    // Needed so that note 60 is already sounding when the next block reaches the loop end. It
    // would last until beat 5, so an off at beat 4 can come only from the loop's cut.
    player.renderBlock (buffer, sequence.get(), t, 3.0, 256);   // note 60 starts
    EXPECT_TRUE (player.isSounding (1, 60));
    buffer.clear();
    player.renderBlock (buffer, sequence.get(), t, 4.0 - 256.0 / samplesPerBeat, 512);
    std::vector<Event> events;
    collect (buffer, 0, events);
    ASSERT_EQ (events.size(), 2u);
    EXPECT_TRUE (isOff (events[0]));
    EXPECT_EQ (events[0].data1, 60);
    // Beat 4 falls 256 samples into the block. The cut and the note at beat 0 share that sample,
    // with the off first.
    EXPECT_EQ (events[0].sample, 256);
    EXPECT_TRUE (isOn (events[1]));
    EXPECT_EQ (events[1].data1, 62);
    EXPECT_EQ (events[1].sample, 256);
    EXPECT_FALSE (player.isSounding (1, 60));
    EXPECT_TRUE (player.isSounding (1, 62));
}

TEST (SequencePlayback, MemberChannelNotesCarryExpressionAndRecentreTheirBend)
{
    auto n = seqNote (64, 0.0, 0.01, 3);
    n.hasPressure = true;
    n.pressure = 90;
    n.hasSlide = true;
    n.slide = 33;
    n.hasPitchBend = true;
    n.pitchBend = 10000;   // 0x2710: low 7 bits 0x10, high 0x4E
    const auto sequence = MidiSequence::fromNotes ({ n });
    MidiSequencePlayer player;
    const auto events = playBlocks (player, sequence.get(), 0.0, 1, 512);
    ASSERT_EQ (events.size(), 6u);
    // Bend, slide and pressure precede the note-on, so the note starts with its expression already
    // set.
    EXPECT_EQ (events[0].status, 0xE2);
    EXPECT_EQ (events[0].data1, 0x10);
    EXPECT_EQ (events[0].data2, 0x4E);
    EXPECT_EQ (events[1].status, 0xB2);
    EXPECT_EQ (events[1].data1, 74);
    EXPECT_EQ (events[1].data2, 33);
    EXPECT_EQ (events[2].status, 0xD2);
    EXPECT_EQ (events[2].data1, 90);
    EXPECT_EQ (events[3].status, 0x92);
    EXPECT_EQ (events[4].status, 0x82);
    EXPECT_EQ (events[4].data2, 10);   // release velocity
    // The bend returns to centre, 0x40 x 128 = 8192, after the note-off, so the ending note is not
    // bent by it and the channel is left centred.
    EXPECT_EQ (events[5].status, 0xE2);
    EXPECT_EQ (events[5].data1, 0x00);
    EXPECT_EQ (events[5].data2, 0x40);
    EXPECT_EQ (events[4].sample, events[5].sample);
    // 0.01 beats x 24000 samples.
    EXPECT_EQ (events[4].sample, 240);
}

TEST (SequencePlayback, ReleasesAndReplacedSequencesLeaveNoNoteHanging)
{
    const auto sequence = MidiSequence::fromNotes ({ seqNote (60, 0.0, 1.0), seqNote (67, 0.0, 4.0, 5) });
    {
        MidiSequencePlayer player;
        playBlocks (player, sequence.get(), 0.0, 1, 256);
        EXPECT_EQ (player.soundingCount(), 2);
        juce::MidiBuffer buffer;
        player.releaseAll (buffer);
        std::vector<Event> events;
        collect (buffer, 0, events);
        // Two note-offs and nothing else: releaseAll adds no bend message for the note on channel
        // 5, unlike the ordinary ending below.
        ASSERT_EQ (events.size(), 2u);
        for (const auto& e : events)
        {
            EXPECT_TRUE (isOff (e));
            EXPECT_EQ (e.sample, 0);
            EXPECT_EQ (e.data2, 0);
        }
        EXPECT_EQ (player.soundingCount(), 0);
    }
    {
        // The sequence is replaced by an empty one while its notes sound: each still ends at its own beat.
        MidiSequencePlayer player;
        playBlocks (player, sequence.get(), 0.0, 1, 256);
        const MidiSequence empty;
        // Playback resumes where the first block stopped, so events here count from sample 256,
        // which the checks add back. The empty sequence holds no note ends, so they must come from
        // what the player kept when the notes started.
        const auto events = playBlocks (player, &empty, 256.0 / samplesPerBeat, (int) (5 * samplesPerBeat / 250), 250);
        ASSERT_EQ (events.size(), 3u);   // the member-channel note recentres its bend after its note-off
        EXPECT_EQ (events[0].data1, 60);
        EXPECT_EQ (events[0].sample + 256, (int64_t) samplesPerBeat);
        EXPECT_EQ (events[1].data1, 67);
        EXPECT_EQ (events[1].sample + 256, (int64_t) (4 * samplesPerBeat));
        EXPECT_EQ (events[2].status, 0xE4);
    }
}

TEST (SequencePlayback, ABlockOfALargeSequenceAllocatesNothingAndTakesNoLock)
{
    // The notes fill the 1000-beat loop, five overlapping at a time, and the last ones run past
    // its end.
    std::vector<SeqNote> notes;
    for (int i = 0; i < 100000; ++i)
        notes.push_back (seqNote (36 + i % 48, i * 0.01, 0.05));
    const auto sequence = MidiSequence::fromNotes (notes);
    MidiSequencePlayer player;
    juce::MidiBuffer buffer;
    // Reserved before the counter exists, so the buffer's own allocation is not counted.
    buffer.ensureSize (8192);
    const auto t = transport (true, 0.0, 1000.0, 1000.0);
    int events = 0;
    RealtimeCounter counter;
    for (int b = 0; b < 200; ++b)
    {
        buffer.clear();
        // Blocks advance by about 0.00533 beats: block 18 starts near 999.996 and contains the
        // loop end, and block 19 starts near 0.0013 after the wrap.
        double beat = 999.9 + b * 128.0 / samplesPerBeat;   // crosses the loop end and wraps as the transport does
        if (beat >= 1000.0)
            beat -= 1000.0;
        player.renderBlock (buffer, sequence.get(), t, beat, 128);
        events += buffer.getNumEvents();
    }
    EXPECT_EQ (counter.allocations(), 0);
    EXPECT_EQ (counter.locks(), 0);
    // Without this, a player that produced no events would pass the two checks above.
    EXPECT_GT (events, 0);
}
