// MIDI preferences, port reconciliation, input dispatch, learn and the remote event ring, over
// in-memory devices.
#include "MemoryMidi.h"
#include "support/PartAccess.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace miditest;

namespace
{
struct MidiPrefsTest : ::testing::Test, MemoryMidi
{
    void SetUp() override
    {
        for (auto id : { "A", "B", "C", "S" })
        {
            devices->addInputDevice (id);
            devices->addOutputDevice (id);
        }
        devices->addInputDevice ("dev:7", "Keys");
    }
};
} // namespace

TEST_F (MidiPrefsTest, OpensExactlyThePortsThatHaveARole)
{
    struct Case
    {
        const char* prefs;
        juce::StringArray inputs, outputs;
    };
    const Case cases[] = {
        { R"({"inputPorts":[{"id":"A","sync":true}]})", { "A" }, {} },
        { R"({"inputPorts":[{"id":"A"},{"id":"B","mpe":true}]})", { "B" }, {} },
        { R"({"outputPorts":[{"id":"A","remote":true},{"id":"B","mpe":true}]})", {}, { "A" } },
        { R"({"inputPorts":[{"id":""},{"label":"x","track":true},5,{"id":"C","track":true}]})", { "C" }, {} },
        // By name when no device has that identifier.
        { R"({"inputPorts":[{"id":"Keys","track":true}]})", { "Keys" }, {} },
        { R"({"inputPorts":[{"id":"missing","track":true}]})", {}, {} },
        { R"({"controlSurfaces":[{"surface":"mackie","input":"S","output":"S"},{"surface":"none","input":"A"}]})", { "S" }, { "S" } },
        // Surfaces are kept by preferences without the key; every other port closes.
        { R"({"takeoverMode":"pickup"})", { "S" }, { "S" } },
        { R"({"controlSurfaces":[]})", {}, {} },
    };
    for (const auto& c : cases)
    {
        services.applyPrefs (json (c.prefs));
        EXPECT_EQ (services.openInputIds().joinIntoString (","), c.inputs.joinIntoString (",")) << c.prefs;
        EXPECT_EQ (services.openOutputIds().joinIntoString (","), c.outputs.joinIntoString (",")) << c.prefs;
        for (auto id : { "A", "B", "C", "S" })
        {
            EXPECT_EQ (devices->openInputCount (id), c.inputs.contains (id) ? 1 : 0) << c.prefs << " " << id;
            EXPECT_EQ (devices->openOutputCount (id), c.outputs.contains (id) ? 1 : 0) << c.prefs << " " << id;
        }
    }
}

TEST_F (MidiPrefsTest, ReapplyingKeepsOpenPortsAndReadsModesExactly)
{
    int opens = 0;
    devices->onOpen ([&] (const juce::String&) { ++opens; });
    services.applyPrefs (json (R"({"inputPorts":[{"id":"A","track":true},{"id":"B","track":true}],"takeoverMode":"valueScaling","tempoFollowerInputChannel":"5/6"})"));
    EXPECT_EQ (opens, 2);
    EXPECT_EQ (MidiServicesTestAccess::takeoverMode (services).load(), 2);
    EXPECT_EQ (services.tempoFollower().inputPairIndex(), 2);

    services.applyPrefs (json (R"({"inputPorts":[{"id":"A","remote":true}],"takeoverMode":"Pickup","tempoFollowerInputChannel":"5-6"})"));
    EXPECT_EQ (opens, 2) << "A stays open, nothing is opened again";
    EXPECT_EQ (services.openInputIds(), juce::StringArray { "A" });
    EXPECT_EQ (MidiServicesTestAccess::takeoverMode (services).load(), 0) << "the mode text is case-sensitive";
    EXPECT_EQ (services.tempoFollower().inputPairIndex(), 0);

    services.applyPrefs (json ("[1,2]"));   // not an object: every port entry goes
    EXPECT_TRUE (services.openInputIds().isEmpty());
}

TEST_F (MidiPrefsTest, ListsInputsThenOutputsByPortId)
{
    const auto list = services.listDevices();
    ASSERT_EQ (list.size(), 9);
    EXPECT_EQ (list[0]["id"].toString(), "A");
    EXPECT_EQ (list[0]["direction"].toString(), "in");
    EXPECT_EQ (list[4]["id"].toString(), "dev:7");
    EXPECT_EQ (list[4]["name"].toString(), "Keys");
    EXPECT_EQ (list[5]["id"].toString(), "A");
    EXPECT_EQ (list[5]["direction"].toString(), "out");
}

TEST_F (MidiPrefsTest, RoutesEachMessageByThePortsRoles)
{
    services.applyPrefs (json (R"({
        "inputPorts":[{"id":"sync","sync":true},{"id":"track","track":true},{"id":"remote","remote":true},
                      {"id":"surf","remote":false},{"id":"dup","track":true},{"id":"dup","remote":true}],
        "controlSurfaces":[{"surface":"mackie","input":"surf"},{"surface":"generic","input":"surf2"}]})"));
    services.setRemoteMap (json (R"([{"source":"cc:1:20","target":{"kind":"mapped20"}},{"source":"note:1:94","target":{"kind":"mapped94"}}])"));

    struct Case
    {
        const char* port;
        Bytes message;
        std::vector<std::string> events;
        int trackRecords;
    };
    const Case cases[] = {
        { "sync", { 0x90, 60, 100 }, {}, 0 },
        { "sync", { 0xB0, 20, 64 }, {}, 0 },
        { "track", { 0x90, 60, 100 }, {}, 1 },
        { "track", { 0xB3, 20, 64 }, { "transportStop////1.000000" }, 0 },
        { "track", { 0xB0, 20, 63 }, {}, 0 },
        { "remote", { 0xB0, 20, 64 }, { "transportStop////1.000000", "mapped20////0.503937" }, 0 },
        { "remote", { 0x90, 60, 100 }, {}, 0 },
        // A surface input goes through surface handling and the remote map, never the transport controllers.
        { "surf", { 0x90, 94, 127 }, { "transportPlay////1.000000", "mapped94////1.000000" }, 0 },
        { "surf", { 0xB0, 20, 64 }, { "trackPanBank/4///0.503937", "mapped20////0.503937" }, 0 },
        { "surf2", { 0x90, 8, 1 }, { "trackSoloBank/0///1.000000" }, 0 },
        { "nobody", { 0xB0, 20, 64 }, {}, 0 },
        // Two entries for one id: the first one's flags apply.
        { "dup", { 0x90, 61, 1 }, {}, 1 },
        { "dup", { 0xB0, 20, 127 }, { "transportStop////1.000000" }, 0 },
        // Song position, start, continue and stop go nowhere.
        { "track", { 0xFA }, {}, 0 },
        { "track", { 0xF2, 1, 0 }, {}, 0 },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (eventsFor (c.port, c.message), c.events) << c.port << " " << (int) c.message[0] << " " << (int) c.message[1];
        EXPECT_EQ ((int) drainTrack().size(), c.trackRecords) << c.port << " " << (int) c.message[0];
    }
}

TEST_F (MidiPrefsTest, TimingClockOnAnyOpenPortDrivesTheFollowerOnly)
{
    services.applyPrefs (json (R"({"inputPorts":[{"id":"A","sync":true}]})"));
    for (int i = 0; i <= 24; ++i)
        services.handleIncomingMidiMessage ("A", msg ({ 0xF8 }, 100.0 + i * 60.0 / 140.0 / 24.0));
    EXPECT_TRUE (services.tempoFollower().clockActive());
    EXPECT_NEAR (services.tempoFollower().clockTempo(), 122.8, 1e-9);
    EXPECT_TRUE (remoteEvents().empty());
    EXPECT_TRUE (drainTrack().empty());
}

TEST_F (MidiPrefsTest, LearnKeepsTheLatestControlOrNoteOn)
{
    struct Case
    {
        Bytes message;
        const char* learned;
    };
    const Case cases[] = {
        { { 0xB0, 7, 0 }, "cc:1:7" },     // the value does not matter
        { { 0x99, 36, 100 }, "note:10:36" },
        { { 0x90, 36, 0 }, "" },          // a note-on of velocity 0 is a note-off
        { { 0x80, 36, 64 }, "" },
        { { 0xEF, 0, 64 }, "" },
        { { 0xBF, 127, 127 }, "cc:16:127" },
    };
    services.setLearnArmed (true);
    for (const auto& c : cases)
    {
        services.handleIncomingMidiMessage ("anything", msg (c.message));
        EXPECT_EQ (services.consumeLearnedSource(), c.learned);
        EXPECT_EQ (services.consumeLearnedSource(), "");
    }
    services.handleIncomingMidiMessage ("x", msg ({ 0xB0, 1, 1 }));
    services.handleIncomingMidiMessage ("x", msg ({ 0xB0, 2, 1 }));
    EXPECT_EQ (services.statusVar()["learnedSource"].toString(), "cc:1:2");
    EXPECT_EQ (services.statusVar()["learnedSource"].toString(), "cc:1:2") << "the status leaves it in place";
    services.setLearnArmed (false);
    services.handleIncomingMidiMessage ("x", msg ({ 0xB0, 3, 1 }));
    EXPECT_EQ (services.consumeLearnedSource(), "cc:1:2");
}

TEST_F (MidiPrefsTest, RemoteRingHolds127AndStatusTakes32InOrder)
{
    services.applyPrefs (json (R"({"inputPorts":[{"id":"A","remote":true}]})"));
    for (int i = 0; i < 130; ++i)
        services.pushRemote ({ "k" + juce::String (i), {}, {}, {}, 1.0f });
    int seen = 0;
    for (int call = 0; call < 5; ++call)
    {
        const auto status = services.statusVar();
        const auto* events = status["remoteEvents"].getArray();
        ASSERT_NE (events, nullptr);
        EXPECT_EQ (events->size(), call < 3 ? 32 : call == 3 ? 31 : 0);
        for (const auto& e : *events)
            EXPECT_EQ (e["kind"].toString(), "k" + juce::String (seen++));
    }
    EXPECT_EQ (seen, 127);
}

TEST_F (MidiPrefsTest, MessagesTravelThroughTheMidiInputThread)
{
    services.applyPrefs (json (R"({"inputPorts":[{"id":"A","track":true}]})"));
    services.setLearnArmed (true);
    deliver ("A", { 0x90, 64, 90 });
    EXPECT_EQ (services.consumeLearnedSource(), "note:1:64");
    const auto track = drainTrack();
    ASSERT_EQ (track.size(), 1u);
    EXPECT_EQ (bytesOf (track[0]), (Bytes { 0x90, 64, 90 }));

    // A closed port delivers nothing more.
    services.applyPrefs (json ("{}"));
    EXPECT_FALSE (devices->inject ("A", { 0x90, 64, 90 }));
}

// Bytes a device delivers that are not one complete message go no further than the input thread: a
// data byte of 0x80 or more once reached the clients as a pressure of 2.0 (found by fuzzing the input).
TEST_F (MidiPrefsTest, MalformedEventsFromADeviceAreDropped)
{
    services.applyPrefs (json (R"({"inputPorts":[{"id":"A","track":true,"mpe":true,"remote":true}]})"));
    services.setLearnArmed (true);
    const Bytes malformed[] = {
        { 0xA0, 0x2D, 0xFF },             // poly pressure with a status byte for its value
        { 0x90, 0xC0, 0x40 },             // note-on with a status byte for its note
        { 0x90 },                         // cut short
        { 0x90, 60 },
        { 0x90, 60, 100, 62 },            // one byte too many
        { 0x3C, 0x64 },                   // data without a status
        { 0xF0, 0x01, 0x90, 0xF7 },       // a status byte inside system exclusive
        { 0xF0, 0x01, 0x02 },             // exclusive without its end
        { 0xF7 },
        { 0xF8, 0x00 },
    };
    for (const auto& m : malformed)
        deliver ("A", m);
    EXPECT_TRUE (drainTrack().empty());
    EXPECT_TRUE (remoteEvents().empty());
    EXPECT_EQ (services.consumeLearnedSource(), "");

    // Complete messages around them still arrive: the note to the track, the pressure (within its range) to
    // the remote events.
    deliver ("A", { 0xA0, 0x2D, 0x7F });
    deliver ("A", { 0x90, 60, 100 });
    EXPECT_EQ (drainTrack().size(), 1u);
    const auto events = services.takeRemoteEvents();
    ASSERT_EQ (events.size(), 1);
    EXPECT_EQ (events[0]["kind"].toString(), "mpePolyPressure");
    EXPECT_DOUBLE_EQ ((double) events[0]["value01"], 1.0);
}

// M-1: a device whose opening waits for the MIDI input thread (as JUCE's ALSA and CoreMIDI
// backends do, holding their callback lock) must not deadlock with that thread, which takes the
// port lock for every message. The port lock is therefore free while devices open and close.
TEST_F (MidiPrefsTest, OpeningAPortWhileMessagesArriveDoesNotDeadlock)
{
    services.applyPrefs (json (R"({"inputPorts":[{"id":"A","remote":true}]})"));
    std::atomic<bool> openerWaited { false }, messageHandled { false };
    devices->onOpen ([&] (const juce::String& id) {
        if (id != "B")
            return;
        // The message needs the port lock on the MIDI input thread; this open waits for it.
        devices->inject ("A", { 0xB0, 20, 127 });
        messageHandled = services.portSystem().waitUntilDelivered (3000);
        openerWaited = true;
    });
    auto done = std::async (std::launch::async, [&] {
        services.applyPrefs (json (R"({"inputPorts":[{"id":"A","remote":true},{"id":"B","track":true}]})"));
    });
    ASSERT_EQ (done.wait_for (std::chrono::seconds (20)), std::future_status::ready) << "set_midi_prefs hung";
    EXPECT_TRUE (openerWaited.load());
    EXPECT_TRUE (messageHandled.load()) << "the input thread was blocked while the device opened";
    EXPECT_EQ (remoteEvents(), (std::vector<std::string> { "transportStop////1.000000" }));
    EXPECT_EQ (services.openInputIds(), (juce::StringArray { "A", "B" }));
}
