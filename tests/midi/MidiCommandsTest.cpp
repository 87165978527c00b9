// The MIDI commands' keys and replies over TCP, on a host without MIDI devices (no JACK server).
#include "support/HostProcess.h"

#include <gtest/gtest.h>

using namespace orvantix::test;

namespace
{
// Runs a real host process per test and checks the JSON replies to MIDI commands. GoogleTest
// builds a new fixture for each test, so preferences, learn state and captured notes never carry
// over from one test to another, but they do build up within a test. A failed start in SetUp is
// fatal and skips the test body.
struct MidiCommandsTest : ::testing::Test
{
    void SetUp() override
    {
        // Whatever JACK server the environment names, this host must not find one.
        ASSERT_TRUE (host.start ({}, { "JACK_DEFAULT_SERVER=orvantix-no-such-server" }));
    }
    RunningHost host;
};
} // namespace

TEST_F (MidiCommandsTest, WithoutDevicesListsNothingAndPrefsStillSucceed)
{
    const auto list = host.send (R"({"cmd":"list_midi_devices","requestId":1})");
    // Compares the whole reply as text, so key order counts too: the echoed requestId comes last.
    EXPECT_EQ (juce::JSON::toString (list, true), R"({"ok": true, "devices": [], "requestId": 1})");
    // The port id matches no device here, and the preferences are still accepted.
    const auto prefs = host.send (R"({"cmd":"set_midi_prefs","inputPorts":[{"id":"nowhere","track":true}],"requestId":2})");
    EXPECT_TRUE ((bool) prefs["ok"]);
    EXPECT_EQ ((int) prefs["requestId"], 2);
    // A binding without a target does not make the command fail.
    EXPECT_TRUE ((bool) host.send (R"({"cmd":"set_midi_remote_map","bindings":[{"source":"cc:1:1"}]})")["ok"]);
    const auto dump = host.send (R"({"cmd":"dump_midi_surface"})");
    EXPECT_EQ (dump["error"].toString(), "No control surface selected");
}

TEST_F (MidiCommandsTest, LearnAndTempoFollowerKeys)
{
    struct Case
    {
        const char* request;
        bool learnArmed, enabled, running;
    };
    // The rows run in order on one host and each expects what earlier rows left behind: the learn
    // rows still see running false from the third row. Omitted follower keys count as true, so the
    // third row enables the follower again after the second turned it off. Disabled also means not
    // running, whatever the request says. For learn, "armed" wins over "enabled", and neither key
    // disarms.
    const Case cases[] = {
        { R"({"cmd":"set_tempo_follower"})", false, true, true },
        { R"({"cmd":"set_tempo_follower","enabled":false,"running":true})", false, false, false },
        { R"({"cmd":"set_tempo_follower","running":false})", false, true, false },
        { R"({"cmd":"set_midi_learn","enabled":true})", true, true, false },
        { R"({"cmd":"set_midi_learn","armed":false,"enabled":true})", false, true, false },
        { R"({"cmd":"set_midi_learn","armed":true})", true, true, false },
        { R"({"cmd":"set_midi_learn"})", false, true, false },
    };
    for (const auto& c : cases)
    {
        ASSERT_TRUE ((bool) host.send (c.request)["ok"]) << c.request;
        const auto status = host.send (R"({"cmd":"midi_services_status","requestId":"s"})");
        EXPECT_EQ ((bool) status["learnArmed"], c.learnArmed) << c.request;
        EXPECT_EQ ((bool) status["tempoFollowerEnabled"], c.enabled) << c.request;
        EXPECT_EQ ((bool) status["tempoFollowerRunning"], c.running) << c.request;
        EXPECT_EQ ((double) status["followedBpm"], 0.0);
        EXPECT_EQ (status["requestId"].toString(), "s");
        EXPECT_TRUE (status["remoteEvents"].isArray());
    }
    EXPECT_EQ (host.send (R"({"cmd":"consume_midi_learned"})")["source"].toString(), "");
}

TEST_F (MidiCommandsTest, CaptureCommandsOnLiveNotes)
{
    ASSERT_TRUE ((bool) host.send (R"({"cmd":"load_plugin","path":"builtin:utility","instanceId":"editor"})")["ok"]);
    ASSERT_TRUE ((bool) host.send (R"({"cmd":"note_on","note":60,"velocity":1.0})")["ok"]);
    juce::var status;
    // The note may reach the capture after note_on has replied, so this polls, sleeping 5 ms
    // between up to 1000 requests. The void status has size 0, which makes the first request
    // certain.
    for (int i = 0; i < 1000 && status["openNotes"].size() == 0; ++i, juce::Thread::sleep (5))
        status = host.send (R"({"cmd":"capture_midi_status"})");
    ASSERT_EQ (status["openNotes"].size(), 1);
    EXPECT_EQ ((int) status["openNotes"][0], 60);

    const auto open = host.send (R"({"cmd":"capture_midi_drain"})");
    EXPECT_EQ ((int) open["openCount"], 1) << "held notes are reported open, not closed";
    EXPECT_TRUE ((bool) open["notes"][0]["open"]);
    // Draining left the held note in the capture, so its note-off can still complete it below.
    EXPECT_EQ (host.send (R"({"cmd":"capture_midi_status"})")["openNotes"].size(), 1);

    ASSERT_TRUE ((bool) host.send (R"({"cmd":"note_off","note":60})")["ok"]);
    for (int i = 0; i < 1000 && (int) status["noteCount"] == 0; ++i, juce::Thread::sleep (5))
        status = host.send (R"({"cmd":"capture_midi_status"})");
    EXPECT_EQ ((int) status["noteCount"], 1);
    EXPECT_TRUE ((bool) status["hasNotes"]);

    const auto cancelled = host.send (R"({"cmd":"capture_midi_cancel","requestId":9})");
    EXPECT_EQ ((int) cancelled["requestId"], 9);
    EXPECT_EQ ((int) cancelled["noteCount"], 0);
    EXPECT_FALSE ((bool) cancelled["hasNotes"]);
    // Consuming an empty capture still gives a phrase, 4 beats long and placed at beat 0.
    const auto empty = host.send (R"({"cmd":"capture_midi_consume"})");
    EXPECT_EQ ((int) empty["noteCount"], 0);
    EXPECT_EQ ((double) empty["lengthBeats"], 4.0);
    EXPECT_EQ ((double) empty["placeTransportBeat"], 0.0);
    EXPECT_TRUE ((bool) host.send (R"({"cmd":"resync_external_hardware"})")["ok"]);
}
