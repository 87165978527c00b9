/*
 * Checks the limit of 2048 MIDI events per block. Each test fills an input buffer, has applyCap
 * write the kept events to a second one, and reads the returned counts or the output itself. When
 * there are too many events, those that end notes take the places of ordinary ones, so that a
 * flood does not leave notes hanging. Kept events are also ordered, moved inside the block and cut
 * to three bytes.
 */
#include "mix/MidiFloodPolicy.h"

#include <gtest/gtest.h>
#include <vector>

namespace
{
struct Seen
{
    std::vector<uint8_t> bytes;
    int position;
};

// Copies the bytes out, because the iterated messages only point into the buffer.
std::vector<Seen> events (const juce::MidiBuffer& buffer)
{
    std::vector<Seen> out;
    for (const auto m : buffer)
        out.push_back ({ std::vector<uint8_t> (m.data, m.data + m.numBytes), m.samplePosition });
    return out;
}
} // namespace

TEST (MidiFloodPolicy, ThreeThousandNoteOnsKeepTheFirst2048)
{
    juce::MidiBuffer in, out;
    for (int i = 0; i < 3000; ++i)
        in.addEvent (juce::MidiMessage::noteOn (1, i % 128, (juce::uint8) 100), i % 512);
    const auto r = MidiFloodPolicy::applyCap (in, out, 512);
    EXPECT_EQ (r.kept, 2048);
    EXPECT_EQ (r.dropped, 952);
    EXPECT_TRUE (r.capped);
    EXPECT_EQ (out.getNumEvents(), 2048);
}

TEST (MidiFloodPolicy, ReleasesReplaceTheEarliestOrdinaryEvents)
{
    juce::MidiBuffer in, out;
    // These note-ons fill the table exactly, so each note-off that follows has to displace one.
    for (int i = 0; i < 2048; ++i)
        in.addEvent (juce::MidiMessage::noteOn (1, i % 128, (juce::uint8) 90), 0);
    for (int i = 0; i < 10; ++i)
        in.addEvent (juce::MidiMessage::noteOff (1, i), 0);
    const auto r = MidiFloodPolicy::applyCap (in, out, 256);
    EXPECT_EQ (r.kept, 2048);
    EXPECT_EQ (r.dropped, 10);
    const auto seen = events (out);
    ASSERT_EQ (seen.size(), 2048u);
    // The ten note-offs took the places of note-ons 0..9 and, arriving last, are listed last.
    EXPECT_EQ (seen[0].bytes[0], 0x90);
    // Notes 0 to 9 are gone, so note 10 leads. The 2038 remaining note-ons fill indices 0 to 2037
    // and the note-offs follow from 2038.
    EXPECT_EQ (seen[0].bytes[1], 10);
    for (int i = 0; i < 10; ++i)
    {
        EXPECT_EQ (seen[2038 + (size_t) i].bytes[0], 0x80);
        EXPECT_EQ (seen[2038 + (size_t) i].bytes[1], i);
    }
}

TEST (MidiFloodPolicy, ReleaseKinds)
{
    struct Case { std::vector<uint8_t> bytes; bool release; };
    // A note-on with velocity 0 counts as a release, as do controllers 120 and 123, which silence
    // a channel. Controller 64 at value 0, the sustain pedal going up, does not.
    const Case cases[] = { { { 0x83, 60, 0 }, true }, { { 0x91, 60, 0 }, true }, { { 0x91, 60, 1 }, false },
                           { { 0xB0, 123, 0 }, true }, { { 0xB5, 120, 0 }, true }, { { 0xB0, 64, 0 }, false },
                           { { 0xE0, 0, 64 }, false } };
    for (const auto& c : cases)
        EXPECT_EQ (MidiFloodPolicy::isReleaseEvent (c.bytes.data(), (int) c.bytes.size()), c.release) << (int) c.bytes[0];
}

TEST (MidiFloodPolicy, TableFullOfReleasesDropsFurtherReleases)
{
    juce::MidiBuffer in, out;
    // With no ordinary event to displace, the two releases beyond 2048 are dropped.
    for (int i = 0; i < 2050; ++i)
        in.addEvent (juce::MidiMessage::noteOff (1, i % 128), 0);
    const auto r = MidiFloodPolicy::applyCap (in, out, 64);
    EXPECT_EQ (r.kept, 2048);
    EXPECT_EQ (r.dropped, 2);
}

TEST (MidiFloodPolicy, PositionsAreClampedAndMessagesCut)
{
    struct Case { int position; int numSamples; int expected; };
    // Positions end up between 0 and the last sample, so 500 in a block of 128 becomes 127. An
    // empty block gives 0, not -1.
    for (const auto& c : { Case { -5, 128, 0 }, Case { 500, 128, 127 }, Case { 40, 0, 0 }, Case { 17, 128, 17 } })
    {
        juce::MidiBuffer in, out;
        in.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), c.position);
        MidiFloodPolicy::applyCap (in, out, c.numSamples);
        const auto seen = events (out);
        ASSERT_EQ (seen.size(), 1u);
        EXPECT_EQ (seen[0].position, c.expected) << c.position;
    }

    juce::MidiBuffer in, out;
    const uint8_t sysex[] = { 0xF0, 0x7E, 0x01, 0x02, 0x03, 0xF7 };
    in.addEvent (sysex, (int) sizeof (sysex), 0);
    const auto r = MidiFloodPolicy::applyCap (in, out, 64);
    // Cutting a message short does not count as capping.
    EXPECT_FALSE (r.capped);
    const auto seen = events (out);
    ASSERT_EQ (seen.size(), 1u);
    EXPECT_EQ (seen[0].bytes, (std::vector<uint8_t> { 0xF0, 0x7E, 0x01 }));
}

TEST (MidiFloodPolicy, SortsByPositionThenArrival)
{
    juce::MidiBuffer in, out;
    in.addEvent (juce::MidiMessage::noteOn (1, 1, (juce::uint8) 1), 30);
    in.addEvent (juce::MidiMessage::noteOn (1, 2, (juce::uint8) 1), 10);
    in.addEvent (juce::MidiMessage::noteOn (1, 3, (juce::uint8) 1), 10);
    MidiFloodPolicy::applyCap (in, out, 64);
    const auto seen = events (out);
    ASSERT_EQ (seen.size(), 3u);
    // The note numbers follow the order of adding: 2 and 3 share position 10 and keep their order,
    // and 1 at position 30 comes last.
    EXPECT_EQ (seen[0].bytes[1], 2);
    EXPECT_EQ (seen[1].bytes[1], 3);
    EXPECT_EQ (seen[2].bytes[1], 1);
}
