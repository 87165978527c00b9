/*
 * Checks a queue of note commands that several threads push to and one reader drains into a MIDI
 * buffer: first its capacity, then the bytes each command becomes, then its behaviour under
 * contention. A push reports whether it was taken, and a refused one is counted instead of queued,
 * so the two together account for each attempt. Draining frees room but leaves the overflow count
 * standing.
 */
#include "engine/LiveNoteRing.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>


namespace
{
// Lists each event's raw bytes in buffer order, and expects every event at sample 0.
std::vector<std::vector<int>> messages (const juce::MidiBuffer& midi)
{
    std::vector<std::vector<int>> out;
    for (const auto meta : midi)
    {
        std::vector<int> bytes;
        for (int i = 0; i < meta.numBytes; ++i)
            bytes.push_back (meta.data[i]);
        EXPECT_EQ (meta.samplePosition, 0);
        out.push_back (bytes);
    }
    return out;
}
} // namespace

TEST (LiveNoteRing, HoldsOneHundredTwentySevenThenCountsOverflows)
{
    LiveNoteRing ring;
    for (int i = 0; i < 127; ++i)
        EXPECT_TRUE (ring.push ({ LiveNoteCommand::noteOn, (std::uint8_t) i, 100 }));
    EXPECT_FALSE (ring.push ({ LiveNoteCommand::noteOn, 1, 100 }));
    // Refused like any other push on a full ring, which brings the count to 2.
    EXPECT_FALSE (ring.pushAllNotesOff());
    EXPECT_EQ (ring.overflowCount(), 2u);

    juce::MidiBuffer midi;
    EXPECT_EQ (ring.drainInto (midi), 127);
    EXPECT_EQ (midi.getNumEvents(), 127);
    EXPECT_EQ (ring.pending(), 0u);
    // Room again after the drain, across the index wrap.
    for (int i = 0; i < 127; ++i)
        EXPECT_TRUE (ring.pushNoteOff (i));
    EXPECT_EQ (ring.overflowCount(), 2u);
}

TEST (LiveNoteRing, EachKindBecomesItsMessageOnChannelOne)
{
    LiveNoteRing ring;
    ring.push ({ LiveNoteCommand::noteOn, 60, 200 });  // velocity capped to 127
    ring.push ({ LiveNoteCommand::noteOff, 60, 99 });  // velocity always 0
    ring.pushAllNotesOff();
    ring.push ({ LiveNoteCommand::controller, 74, 64 });
    ring.pushProgramChange (300);                       // clamped to 127, two bytes
    ring.push ({ 9, 1, 2 });                            // unknown kinds are skipped
    ring.pushNoteOff (-3);

    juce::MidiBuffer midi;
    // Seven pushes give 6, since the unknown kind 9 is not counted either.
    EXPECT_EQ (ring.drainInto (midi), 6);
    const std::vector<std::vector<int>> expected {
        { 0x90, 60, 127 }, { 0x80, 60, 0 }, { 0xb0, 123, 0 }, { 0xb0, 74, 64 }, { 0xc0, 127 }, { 0x80, 0, 0 }
    };
    EXPECT_EQ (messages (midi), expected);
}

TEST (LiveNoteRing, ManyProducersOneConsumerLoseNothing)
{
    LiveNoteRing ring;
    std::atomic<bool> done { false };
    std::atomic<int> accepted { 0 };
    int received = 0;

    std::thread consumer ([&] {
        juce::MidiBuffer midi;
        // Testing pending as well lets commands left when done is set still be drained.
        while (! done.load() || ring.pending() > 0)
        {
            midi.clear();
            received += ring.drainInto (midi);
            std::this_thread::yield();
        }
    });

    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p)
        producers.emplace_back ([&] {
            for (int i = 0; i < 2000; ++i)
                if (ring.push ({ LiveNoteCommand::controller, 1, (std::uint8_t) (i & 0x7f) }))
                    accepted.fetch_add (1);
        });
    for (auto& t : producers)
        t.join();
    done = true;
    consumer.join();

    // Reading the plain int is safe only after the join.
    EXPECT_EQ (received, accepted.load());
    // Three producers make 2000 attempts each.
    EXPECT_EQ ((std::uint64_t) accepted.load() + ring.overflowCount(), 6000u);
}
