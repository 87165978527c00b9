// MIDI clock, song position, transport messages and track MIDI out, through in-memory outputs.
#include "MemoryMidi.h"
#include "support/PartAccess.h"

#include "platform/RtRealtimeProbes.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

using namespace miditest;

TEST (SongPosition, RoundsSixteenthsHalfAwayFromZeroWithinRange)
{
    const double inf = std::numeric_limits<double>::infinity();
    const struct
    {
        double beats;
        int value;
    } cases[] = { { 8.0, 32 }, { 8.3, 33 }, { 8.125, 33 }, { 8.12, 32 }, { 0.1, 0 }, { 0.125, 1 }, { 5000.0, 16383 },
                  { -1.0, 0 }, { std::nan (""), 0 }, { inf, 16383 }, { -inf, 0 }, { 1e300, 16383 }, { 4095.75, 16383 } };
    for (const auto& c : cases)
        EXPECT_EQ (MidiClockSchedule::songPositionValue (c.beats), c.value) << c.beats;
}

namespace
{
struct ClockOutputTest : ::testing::Test, MemoryMidi
{
    void SetUp() override
    {
        for (auto id : { "sync", "track", "both", "remoteOnly", "twice" })
            devices->addOutputDevice (id);
        services.applyPrefs (json (R"({"outputPorts":[{"id":"sync","sync":true},{"id":"track","track":true},
            {"id":"both","sync":true,"track":true},{"id":"remoteOnly","remote":true},
            {"id":"twice","sync":true},{"id":"twice","sync":true}]})"));
    }

    // One block of the clock generator, as the audio callback runs it.
    void block (bool playing, double beats, int samples = 480, double bpm = 120.0)
    {
        RtRealtimeProbes::ScopedAudioDepth audio;
        services.sendClockForBlock (playing, bpm, beats, samples, 48000.0);
    }

    std::vector<Bytes> sent (const char* id) { return devices->takeSent (id); }
};

// Another thread holds the port lock for this object's life, as set_midi_prefs or the MIDI input
// thread may while a block runs.
struct PortLockHeldElsewhere
{
    explicit PortLockHeldElsewhere (MidiServices& services)
        : holding (held), other ([this, &services] {
              std::lock_guard<MidiServices::Mutex> guard (MidiServicesTestAccess::portLock (services));
              locked = true;
              std::lock_guard<std::mutex> wait (held);
          })
    {
        while (! locked)
            std::this_thread::yield();
    }
    ~PortLockHeldElsewhere()
    {
        holding.unlock();
        other.join();
    }

    std::mutex held;
    std::unique_lock<std::mutex> holding;
    std::atomic<bool> locked { false };
    std::thread other;
};

int countClocks (const std::vector<Bytes>& messages)
{
    int n = 0;
    for (const auto& m : messages)
        n += m == Bytes { 0xF8 } ? 1 : 0;
    return n;
}
} // namespace

TEST_F (ClockOutputTest, StartSendsPositionThenStartAtZeroElseContinue)
{
    block (true, 0.0);
    EXPECT_EQ (sent ("sync"), (std::vector<Bytes> { { 0xF2, 0, 0 }, { 0xFA } }));
    block (false, 2.0);
    EXPECT_EQ (sent ("sync"), (std::vector<Bytes> { { 0xFC } })) << "a stop block sends no clock";

    // M-4: from a later position, continue, so that receivers honour the position.
    block (true, 8.3);
    EXPECT_EQ (sent ("sync"), (std::vector<Bytes> { { 0xF2, 33, 0 }, { 0xFB } }));
    EXPECT_TRUE (sent ("track").empty());
    EXPECT_TRUE (sent ("remoteOnly").empty());
    EXPECT_EQ (sent ("both"), (std::vector<Bytes> { { 0xF2, 0, 0 }, { 0xFA }, { 0xFC }, { 0xF2, 33, 0 }, { 0xFB } }));
    EXPECT_EQ (sent ("twice").size(), 10u) << "an output listed twice gets everything twice";
}

TEST_F (ClockOutputTest, SendsTwentyFourClocksPerBeatAtMostOnePerShortBlock)
{
    block (true, 0.0, 480);
    sent ("sync");
    int clocks = 0;
    for (int i = 1; i <= 100; ++i)   // one second at 120 BPM
    {
        block (true, 0.0, 480);
        const int n = countClocks (sent ("sync"));
        EXPECT_LE (n, 1);
        clocks += n;
    }
    EXPECT_EQ (clocks, 48);

    // 512-sample blocks: floor(0.512 N) clocks after N blocks from a start.
    block (false, 0.0, 512);
    block (true, 0.0, 512);
    clocks = countClocks (sent ("sync"));
    for (int i = 1; i < 200; ++i)
    {
        block (true, 0.0, 512);
        clocks += countClocks (sent ("sync"));
    }
    EXPECT_EQ (clocks, 102);   // floor (0.512 × 200)
}

TEST_F (ClockOutputTest, ResyncSendsPositionAndContinueEvenWhenStopped)
{
    services.requestResync (8.0);
    block (false, 0.0);
    EXPECT_EQ (sent ("sync"), (std::vector<Bytes> { { 0xF2, 0x20, 0x00 }, { 0xFB } }));

    // Several requests before a block: one resync with the last position. Out-of-range positions
    // are limited before any conversion.
    services.requestResync (1.0);
    services.requestResync (std::nan (""));
    block (false, 0.0);
    EXPECT_EQ (sent ("sync"), (std::vector<Bytes> { { 0xF2, 0, 0 }, { 0xFB } }));
    services.requestResync (1e300);
    block (false, 0.0);
    EXPECT_EQ (sent ("sync"), (std::vector<Bytes> { { 0xF2, 0x7F, 0x7F }, { 0xFB } }));
    services.requestResync (-std::numeric_limits<double>::infinity());
    block (false, 0.0);
    EXPECT_EQ (sent ("sync"), (std::vector<Bytes> { { 0xF2, 0, 0 }, { 0xFB } }));
}

// M-3: what a busy port lock keeps back goes out with the next block that gets it, in order.
TEST_F (ClockOutputTest, TransportMessagesHeldBackByABusyLockAreSentLater)
{
    block (true, 0.0);
    for (int i = 0; i < 40; ++i)
        block (true, 0.0);
    sent ("sync");
    const auto skippedBefore = RtRealtimeProbes::skippedNonessential().load();

    {
        PortLockHeldElsewhere busy (services);
        for (int i = 0; i < 10; ++i)
            block (true, 0.0);            // 4.8 clocks fall due
        block (false, 0.0);               // stop
        block (true, 4.0);                // start again at beat 4
        block (true, 0.0);
        EXPECT_TRUE (sent ("sync").empty());
        EXPECT_EQ (RtRealtimeProbes::skippedNonessential().load() - skippedBefore, 13u);
    }
    block (true, 0.0);
    const auto out = sent ("sync");
    ASSERT_GE (out.size(), 4u);
    // The clocks due before the stop, the stop, then the new start and its clocks.
    // 41 blocks sent 19 clocks (phase 19.68); the ten blocks held back owe 5 more (24.48).
    EXPECT_EQ (countClocks ({ out.begin(), out.begin() + 5 }), 5);
    EXPECT_EQ (out[5], (Bytes { 0xFC }));
    EXPECT_EQ (out[6], (Bytes { 0xF2, 16, 0 }));
    EXPECT_EQ (out[7], (Bytes { 0xFB }));
    EXPECT_EQ (countClocks ({ out.begin() + 8, out.end() }), 1) << "three blocks since the start: 1.44 clocks";
    EXPECT_EQ (out.size(), 9u);
}

TEST_F (ClockOutputTest, TrackMidiGoesToTrackOutputsAndPortSendsToTheFirstMatch)
{
    juce::MidiBuffer midi;
    const uint8_t on[3] = { 0x90, 60, 100 }, off[3] = { 0x80, 60, 0 };
    midi.addEvent (on, 3, 0);
    midi.addEvent (off, 3, 100);
    {
        RtRealtimeProbes::ScopedAudioDepth audio;
        const auto calls = RtRealtimeProbes::socketCalls().load();
        services.sendTrackMidiToOutputs (midi);
        EXPECT_EQ (RtRealtimeProbes::socketCalls().load() - calls, 4u);
        services.sendMidiToPort ("remoteOnly", midi);   // whatever its roles
        services.sendMidiToPort ("", midi);
        services.sendMidiToPort ("missing", midi);
    }
    const std::vector<Bytes> both { { 0x90, 60, 100 }, { 0x80, 60, 0 } };
    EXPECT_EQ (sent ("track"), both);
    EXPECT_EQ (sent ("both"), both);
    EXPECT_TRUE (sent ("sync").empty());
    EXPECT_EQ (sent ("remoteOnly"), both);

    // An empty block tries no lock: with the lock held elsewhere nothing is counted as skipped.
    {
        PortLockHeldElsewhere busy (services);
        const auto skipped = RtRealtimeProbes::skippedNonessential().load();
        RtRealtimeProbes::ScopedAudioDepth audio;
        services.sendTrackMidiToOutputs (juce::MidiBuffer());
        EXPECT_EQ (RtRealtimeProbes::skippedNonessential().load(), skipped);
        services.sendTrackMidiToOutputs (midi);
        EXPECT_EQ (RtRealtimeProbes::skippedNonessential().load(), skipped + 1);
    }
    EXPECT_TRUE (sent ("track").empty()) << "a busy lock loses that block of track MIDI";
}
