// Track and MPE input: the port hash, the track event ring and what a track takes from a block.
#include "MemoryMidi.h"

#include "midi/MidiPortHash.h"
#include "midi/TrackMidiInput.h"

using namespace miditest;

// Plain FNV-1a of an empty text is 0x811C9DC5, so the 0 expected for it is a special case. Track
// filtering relies on it: a track whose hash is 0 takes events from every port.
TEST (MidiPortHash, IsFnv1aOfThePortIdWithZeroKeptForNoPort)
{
    // Expected values from an independent FNV-1a computation.
    EXPECT_EQ (MidiPortHash::ofPortId (""), 0u);
    EXPECT_EQ (MidiPortHash::ofPortId ("a"), 0xE40C292Cu);
    EXPECT_EQ (MidiPortHash::ofPortId ("orvtest:out"), 0x8E179710u);
    EXPECT_EQ (MidiPortHash::ofPortId ("system:midi_capture_1"), 0xB9122DAEu);
}

namespace
{
// The three ports cover track only, MPE only and both roles, so a case can show which role lets a
// message through.
struct TrackInputTest : ::testing::Test, MemoryMidi
{
    void SetUp() override
    {
        services.applyPrefs (json (R"({"inputPorts":[{"id":"keys","track":true},{"id":"mpe","mpe":true},
                                                     {"id":"both","track":true,"mpe":true}]})"));
    }
};
} // namespace

// Both outputs are checked for every case, so a message that reaches the wrong side fails as well
// as one that is lost.
TEST_F (TrackInputTest, NotesBecomeTrackRecordsAndExpressionBecomesRemoteEvents)
{
    struct Case
    {
        const char* port;
        Bytes message;
        std::vector<Bytes> block;
        std::vector<std::string> events;
    };
    // A note-on with velocity 0 is stored as a note-off on the same channel, 0x93 becoming 0x83.
    // Pressure and pitch bend need the MPE role: 0xE0 from keys is dropped, but from both it
    // becomes an event. These events hold the 1-based channel in the trackId place, and poly
    // pressure puts its note in the paramId place.
    const Case cases[] = {
        { "keys", { 0x90, 60, 127 }, { { 0x90, 60, 127 } }, {} },
        { "keys", { 0x93, 61, 0 }, { { 0x83, 61, 0 } }, {} },
        { "keys", { 0x85, 62, 99 }, { { 0x85, 62, 0 } }, {} },   // release velocity is not kept
        { "mpe", { 0xB4, 123, 0 }, { { 0xB4, 0x7B, 0 } }, {} },
        { "keys", { 0xB0, 120, 0 }, {}, {} },
        { "keys", { 0xB0, 64, 127 }, {}, {} },
        { "keys", { 0xA0, 60, 100 }, {}, {} },
        { "keys", { 0xE0, 0, 64 }, {}, {} },
        { "mpe", { 0xA1, 60, 127 }, {}, { "mpePolyPressure/2//60/1.000000" } },
        { "mpe", { 0xD2, 64, 0 }, {}, { "mpeChannelPressure/3///0.503937" } },
        { "mpe", { 0xEF, 0, 64 }, {}, { "mpePitchBend/16///0.500031" } },   // 8192 / 16383
        { "mpe", { 0x90, 48, 1 }, { { 0x90, 48, 1 } }, {} },
        { "both", { 0xE0, 127, 127 }, {}, { "mpePitchBend/1///1.000000" } },
        { "mpe", { 0xC0, 5 }, {}, {} },
    };
    for (const auto& c : cases)
    {
        services.handleIncomingMidiMessage (c.port, msg (c.message));
        std::vector<Bytes> block;
        for (const auto& e : drainTrack())
        {
            block.push_back (bytesOf (e));
            // The hash is what a track's port filter compares, so each record must carry that of
            // the port it came from.
            EXPECT_EQ (e.portHash, MidiPortHash::ofPortId (c.port));
        }
        EXPECT_EQ (block, c.block) << c.port << " " << (int) c.message[0];
        EXPECT_EQ (remoteEvents(), c.events) << c.port << " " << (int) c.message[0];
    }
}

// When the ring is full the newest records are lost and the oldest stay. Of messages 0 to 299, 0
// to 254 are kept, so the last note is 254 % 128 = 126.
TEST_F (TrackInputTest, RingHolds255RecordsBetweenTwoBlocks)
{
    for (int i = 0; i < 300; ++i)
        services.handleIncomingMidiMessage ("keys", msg ({ 0x90, (uint8_t) (i % 128), 100 }));
    const auto first = drainTrack();
    ASSERT_EQ (first.size(), 255u);
    EXPECT_EQ (first.front().bytes[1], 0);
    EXPECT_EQ (first.back().bytes[1], 254 % 128);
    EXPECT_TRUE (drainTrack().empty()) << "the other 45 were dropped";

    // A drain takes at most what its caller has room for; the rest waits for the next block.
    for (int i = 0; i < 10; ++i)
        services.handleIncomingMidiMessage ("keys", msg ({ 0x80, (uint8_t) i, 0 }));
    TrackMidiEvent small[4];
    EXPECT_EQ (services.drainTrackEvents (small, 4), 4);
    EXPECT_EQ (drainTrack().size(), 6u);
}

TEST (TrackMidiInput, TrackTakesItsPortAndChannel)
{
    const uint32_t keys = MidiPortHash::ofPortId ("keys"), pads = MidiPortHash::ofPortId ("pads");
    // Each record holds its bytes, their count and the port hash. The fourth has a count of 0, and
    // no track takes it even when its port matches.
    const TrackMidiEvent block[] = {
        { { 0x90, 60, 100 }, 3, keys },
        { { 0x91, 61, 100 }, 3, keys },
        { { 0x90, 62, 100 }, 3, pads },
        { { 0, 0, 0 }, 0, keys },
        { { 0xB1, 123, 0 }, 3, pads },
    };
    struct Case
    {
        // 0 takes any port; otherwise the hashes must be equal.
        uint32_t trackHash;
        // Counted from 1, with 0 for any channel. Channel 2 therefore matches status bytes 0x91
        // and 0xB1.
        int channel;
        std::vector<int> taken;
    };
    const Case cases[] = {
        { 0, 0, { 0, 1, 2, 4 } },
        { keys, 0, { 0, 1 } },
        { keys, 2, { 1 } },
        { pads, 2, { 4 } },
        { 0, 1, { 0, 2 } },
        { MidiPortHash::ofPortId ("other"), 0, {} },
    };
    for (const auto& c : cases)
    {
        juce::MidiBuffer out;
        const int n = TrackMidiInput::appendForTrack (block, 5, c.trackHash, c.channel, out);
        std::vector<Bytes> got, expected;
        for (const auto e : out)
        {
            // Records carry no time within the block, so each one lands on its first sample.
            EXPECT_EQ (e.samplePosition, 0);
            got.emplace_back (e.data, e.data + e.numBytes);
        }
        for (int i : c.taken)
            expected.push_back (bytesOf (block[i]));
        EXPECT_EQ (n, (int) c.taken.size());
        EXPECT_EQ (got, expected) << c.trackHash << " " << c.channel;
    }
    // The low four bits of 0xF8 are not a channel. Read as one they would mean channel 9, and the
    // filter for channel 5 would wrongly reject the message.
    const uint8_t clock[] = { 0xF8 };
    EXPECT_TRUE (TrackMidiInput::passesChannel (clock, 1, 5)) << "system messages pass any filter";
}
