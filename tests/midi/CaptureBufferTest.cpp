// The MIDI capture buffer: phrases, drains, limits, and the audio side's guarantees (no allocation,
// nothing lost to a busy lock).
#include "midi/MidiCaptureBuffer.h"
#include "support/PartAccess.h"
#include "support/RealtimeCounter.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>

using orvantix::test::RealtimeCounter;

namespace
{
constexpr double step = 1.0 / 8.0;   // beats per block; exact in binary

// Plays blocks of 1/8 beat into the buffer; events go at the start of the next block.
struct Player
{
    MidiCaptureBuffer& capture;
    double clock = 0.0;
    double transport = 0.0;
    bool playing = false;
    juce::MidiBuffer pending;

    void on (int pitch, int velocity = 100, int channel = 1)
    {
        const uint8_t m[3] = { (uint8_t) (0x90 + channel - 1), (uint8_t) pitch, (uint8_t) velocity };
        pending.addEvent (m, 3, 0);
    }
    void off (int pitch) { const uint8_t m[3] = { 0x80, (uint8_t) pitch, 0 }; pending.addEvent (m, 3, 0); }
    void cc (int controller) { const uint8_t m[3] = { 0xB0, (uint8_t) controller, 0 }; pending.addEvent (m, 3, 0); }
    void block()
    {
        capture.feedBlock (pending, step, transport, playing, 512);
        pending.clear();
        clock += step;
        transport += step;
    }
    // Runs blocks until the capture clock reaches `beat`; what is pending goes into the first of them,
    // at the beat where it was queued.
    void until (double beat)
    {
        while (clock < beat || ! pending.isEmpty())
            block();
    }
    // Queues events at `beat` (the next block starts there).
    void at (double beat)
    {
        while (clock < beat)
            block();
    }
};

struct Note
{
    int pitch;
    double from, to;
};

// Plays notes that may overlap: every note-on and note-off at its beat.
void play (Player& p, const std::vector<Note>& notes)
{
    struct Edge
    {
        double beat;
        bool on;
        int pitch;
    };
    std::vector<Edge> edges;
    for (const auto& n : notes)
    {
        edges.push_back ({ n.from, true, n.pitch });
        edges.push_back ({ n.to, false, n.pitch });
    }
    std::stable_sort (edges.begin(), edges.end(), [] (const Edge& a, const Edge& b) {
        return a.beat != b.beat ? a.beat < b.beat : (! a.on && b.on);
    });
    for (const auto& e : edges)
    {
        p.at (e.beat);
        if (e.on)
            p.on (e.pitch);
        else
            p.off (e.pitch);
    }
    p.until (p.clock + step);
}

std::vector<std::vector<double>> notesOf (const juce::var& reply)
{
    std::vector<std::vector<double>> out;
    const auto notes = reply["notes"];
    for (const auto& n : *notes.getArray())
        out.push_back ({ (double) n["pitch"], (double) n["startBeat"], (double) n["lengthBeats"] });
    return out;
}
} // namespace

TEST (CaptureBuffer, ConsumeTakesTheLastPhraseAfterATwoBeatGap)
{
    struct Case
    {
        const char* name;
        std::vector<Note> played;
        std::vector<std::vector<double>> phrase;
        double phraseLength;
        std::vector<std::vector<double>> secondPhrase;
    };
    const Case cases[] = {
        { "gap of exactly 2 beats", { { 60, 0, 1 }, { 62, 1, 2 }, { 64, 4, 5 } }, { { 64, 0, 1 } }, 1.0,
          { { 60, 0, 1 }, { 62, 1, 1 } } },
        { "gap measured from the note just before", { { 60, 0, 10 }, { 62, 1, 2 }, { 64, 4.5, 5 } }, { { 64, 0, 0.5 } }, 1.0,
          { { 60, 0, 10 }, { 62, 1, 1 } } },
        { "no gap: everything", { { 60, 0, 1 }, { 62, 2.5, 3 } }, { { 60, 0, 1 }, { 62, 2.5, 0.5 } }, 3.0, {} },
        { "a short phrase is at least one beat long", { { 60, 0, 0.125 } }, { { 60, 0, 0.125 } }, 1.0, {} },
    };
    for (const auto& c : cases)
    {
        MidiCaptureBuffer capture;
        Player p { capture };
        play (p, c.played);
        p.until (12.0);
        const auto first = capture.consumeLastPhrase (2.0);
        EXPECT_EQ (notesOf (first), c.phrase) << c.name;
        EXPECT_EQ ((double) first["lengthBeats"], c.phraseLength) << c.name;
        EXPECT_EQ ((int) first["noteCount"], (int) c.phrase.size()) << c.name;
        const auto second = capture.consumeLastPhrase (2.0);
        EXPECT_EQ (notesOf (second), c.secondPhrase) << c.name;
    }
}

TEST (CaptureBuffer, HeldNotesCloseAtTheCaptureClock)
{
    MidiCaptureBuffer capture;
    Player p { capture };
    p.transport = 32.0;
    p.playing = true;
    play (p, { { 60, 0, 1 } });
    p.until (1.5);
    p.on (67, 127);
    p.until (3.0);
    const auto status = capture.statusVar();
    EXPECT_EQ ((int) status["noteCount"], 1);
    EXPECT_EQ (status["openNotes"].getArray()->size(), 1);
    EXPECT_EQ ((double) status["clockBeats"], 3.0);

    const auto phrase = capture.consumeLastPhrase (2.0);
    EXPECT_EQ (notesOf (phrase), (std::vector<std::vector<double>> { { 60, 0, 1 }, { 67, 1.5, 1.5 } }));
    EXPECT_EQ ((double) phrase["placeTransportBeat"], 32.0);
    EXPECT_TRUE ((bool) phrase["hadTransport"]);
    EXPECT_NEAR ((double) phrase["notes"][1]["velocity"], 1.0, 1e-6);

    const auto empty = capture.consumeLastPhrase (2.0);
    EXPECT_EQ ((int) empty["noteCount"], 0);
    EXPECT_EQ ((double) empty["lengthBeats"], 4.0);
    EXPECT_FALSE ((bool) empty["hadTransport"]);
    EXPECT_TRUE (capture.statusVar()["openNotes"].getArray()->isEmpty());
}

TEST (CaptureBuffer, DrainReportsTransportBeatsAndKeepsHeldNotesUnlessAsked)
{
    MidiCaptureBuffer capture;
    Player p { capture };
    p.transport = 10.0;
    p.playing = true;
    play (p, { { 60, 0, 1 } });        // transport 10 .. 11
    p.until (2.0);
    p.on (62);                 // transport 12, held
    p.until (3.0);

    auto drained = capture.drainAbsolute (false, 14.5);
    EXPECT_EQ ((int) drained["completedCount"], 1);
    EXPECT_EQ ((int) drained["openCount"], 1);
    ASSERT_EQ (drained["notes"].size(), 2);
    EXPECT_EQ ((double) drained["notes"][0]["startBeat"], 10.0);
    EXPECT_FALSE ((bool) drained["notes"][0]["open"]);
    EXPECT_EQ ((double) drained["notes"][1]["startBeat"], 12.0);
    EXPECT_EQ ((double) drained["notes"][1]["lengthBeats"], 2.5) << "the transport ran further than the capture clock";
    EXPECT_TRUE ((bool) drained["notes"][1]["open"]);

    p.off (62);
    p.block();
    drained = capture.drainAbsolute (false, -1.0);
    EXPECT_EQ ((int) drained["completedCount"], 1) << "the held note completed after the drain";
    EXPECT_EQ ((double) drained["notes"][0]["lengthBeats"], 1.0);

    p.on (64);
    p.block();
    drained = capture.drainAbsolute (true, 0.0);
    EXPECT_EQ ((int) drained["completedCount"], 1);
    EXPECT_EQ ((int) drained["openCount"], 0);
    EXPECT_TRUE (capture.statusVar()["openNotes"].getArray()->isEmpty());
}

TEST (CaptureBuffer, PitchIsTheIdentityAndAllNotesOffClosesEverything)
{
    MidiCaptureBuffer capture;
    Player p { capture };
    p.on (60, 100, 1);
    p.until (1.0);
    p.on (60, 100, 2);      // ends the first
    p.on (61);
    p.on (62);
    p.until (2.0);
    p.cc (120);
    p.until (3.0);
    p.on (63);
    p.until (3.5);
    p.cc (123);
    p.until (4.0);
    p.on (64);
    p.until (4.5);
    p.cc (7);               // another controller closes nothing
    p.until (5.0);
    const auto drained = capture.drainAbsolute (false, -1.0);
    EXPECT_EQ ((int) drained["completedCount"], 5);
    EXPECT_EQ ((int) drained["openCount"], 1);
    EXPECT_EQ ((double) drained["notes"][0]["lengthBeats"], 1.0);

    capture.cancel();
    const auto status = capture.statusVar();
    EXPECT_EQ ((int) status["noteCount"], 0);
    EXPECT_FALSE ((bool) status["hasNotes"]);
    EXPECT_TRUE (status["openNotes"].getArray()->isEmpty());
}

TEST (CaptureBuffer, KeepsAtMost512NotesDroppingTheOldest128)
{
    MidiCaptureBuffer capture;
    Player p { capture };
    for (int i = 0; i < 600; ++i)
    {
        p.on (i % 128);
        p.block();
        p.off (i % 128);
        p.block();
    }
    EXPECT_EQ ((int) capture.statusVar()["noteCount"], 472);
    const auto drained = capture.drainAbsolute (false, -1.0);
    EXPECT_EQ ((double) drained["notes"][0]["startBeat"], 128 * 2 * step) << "the first 128 went";
}

// M-5: the list the audio thread appends to always has room for 512 notes, also after a command
// took the old one away, so a completed note never allocates on the audio thread.
TEST (CaptureBuffer, TheAudioSideNeverAllocates)
{
    MidiCaptureBuffer capture;
    Player p { capture };
    for (int round = 0; round < 3; ++round)
    {
        if (round == 0)
            capture.consumeLastPhrase (2.0);
        else if (round == 1)
            capture.drainAbsolute (true, 0.0);
        else
            capture.cancel();
        EXPECT_GE (capture.reservedNotes(), (size_t) MidiCaptureBuffer::capacity);

        juce::MidiBuffer on, off;
        on.ensureSize (64);
        off.ensureSize (64);
        int allocations = 0, locks = 0;
        for (int i = 0; i < 700; ++i)
        {
            on.clear();
            off.clear();
            const uint8_t a[3] = { 0x90, (uint8_t) (i % 128), 90 }, b[3] = { 0x80, (uint8_t) (i % 128), 0 };
            on.addEvent (a, 3, 0);
            off.addEvent (b, 3, 0);
            RealtimeCounter counter;
            capture.feedBlock (on, step, 0.0, false, 512);
            capture.feedBlock (off, step, 0.0, false, 512);
            allocations += counter.allocations();
            locks += counter.locks();
        }
        EXPECT_EQ (allocations, 0) << "round " << round;
        EXPECT_EQ (locks, 0) << "round " << round;
    }
}

// M-6: a block that finds the lock busy keeps its events, with their beats, and the next block
// that gets the lock applies them first: no note-off is lost and no note is left hanging.
TEST (CaptureBuffer, ABlockThatFindsTheLockBusyLosesNothing)
{
    MidiCaptureBuffer capture;
    Player p { capture };
    play (p, { { 60, 0, 1 } });
    p.on (62);
    {
        const juce::SpinLock::ScopedLockType held (MidiCaptureBufferTestAccess::lock (capture));   // a command holding the lock
        p.block();      // note-on 62 at 1.125
        p.block();
        p.off (62);
        p.block();      // note-off 62 at 1.375
        p.on (64);
        p.block();      // note-on 64 at 1.5
    }
    p.until (3.0);
    const auto drained = capture.drainAbsolute (false, -1.0);
    EXPECT_EQ ((int) drained["completedCount"], 2);
    EXPECT_EQ ((double) drained["notes"][1]["lengthBeats"], 0.25) << "the note-off kept its beat";
    EXPECT_EQ ((int) drained["openCount"], 1);
    EXPECT_EQ ((double) capture.statusVar()["clockBeats"], 3.0) << "the held-back blocks advanced the clock";
    EXPECT_EQ (capture.lostEvents(), 0u);
}

// The same with a control thread that drains, reads the status and holds the lock while the audio
// side feeds thousands of notes (run under ThreadSanitizer too).
TEST (CaptureBuffer, ConcurrentCommandsLoseNoNotes)
{
    MidiCaptureBuffer capture;
    constexpr int notes = 20000, batch = 200;
    std::atomic<bool> feeding { true };
    std::atomic<int> drains { 0 };
    int completed = 0;
    bool lengthsExact = true;

    std::thread control ([&] {
        auto take = [&] (bool closeOpen) {
            const auto drained = capture.drainAbsolute (closeOpen, -1.0);
            completed += (int) drained["completedCount"];
            for (int i = 0; i < (int) drained["completedCount"]; ++i)
                lengthsExact = lengthsExact && (double) drained["notes"][i]["lengthBeats"] == step;
        };
        while (feeding.load())
        {
            take (false);
            capture.statusVar();
            {
                const juce::SpinLock::ScopedLockType hold (MidiCaptureBufferTestAccess::lock (capture));   // as a slow command would
                std::this_thread::sleep_for (std::chrono::microseconds (20));
            }
            ++drains;
            std::this_thread::sleep_for (std::chrono::microseconds (20));
        }
    });

    juce::MidiBuffer on, off;
    for (int i = 0; i < notes; ++i)
    {
        on.clear();
        off.clear();
        const uint8_t a[3] = { 0x90, (uint8_t) (i % 128), 90 }, b[3] = { 0x80, (uint8_t) (i % 128), 0 };
        on.addEvent (a, 3, 0);
        off.addEvent (b, 3, 0);
        capture.feedBlock (on, step, 0.0, false, 512);
        capture.feedBlock (off, step, 0.0, false, 512);
        if (i % batch == batch - 1)
        {
            // Keep fewer than 512 completed notes waiting, so that the note limit drops none.
            const int target = drains.load() + 2;
            while (! capture.feedBlock (juce::MidiBuffer(), step, 0.0, false, 512) || drains.load() < target)
            {
            }
        }
    }
    feeding = false;
    control.join();
    // With the lock free again, one empty block applies whatever the last busy block kept.
    capture.feedBlock (juce::MidiBuffer(), step, 0.0, false, 512);
    const auto rest = capture.drainAbsolute (true, -1.0);
    completed += (int) rest["completedCount"];

    EXPECT_EQ (capture.lostEvents(), 0u);
    EXPECT_TRUE (lengthsExact) << "a note-off arrived late";
    EXPECT_EQ (completed, notes);
}
