// orvantix-host's MIDI services over TCP, with a JACK dummy server of the test's own and a JACK MIDI
// peer in the test process. The peer is connected to the host both ways and never forwards what it
// receives, so the host's echo of incoming notes cannot loop back into it.
#include "support/HostProcess.h"
#include "support/JackMidiPeer.h"
#include "support/JackServer.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

using namespace orvantix::test;
using Bytes = std::vector<uint8_t>;

namespace
{
class MidiOverJack : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (! JackServer::toolsAvailable())
            GTEST_SKIP() << "jackd is not installed";
        const auto name = uniqueJackServerName ("midi-e2e");
        server.synchronous = true;
        ASSERT_TRUE (server.start (name)) << "the JACK server did not answer";
        ASSERT_TRUE (peer.open (name));
        ASSERT_TRUE (host.start ({}, { "JACK_DEFAULT_SERVER=" + name.toStdString(), "TMPDIR=" + tmp.dir.getFullPathName().toStdString() }));
        ASSERT_TRUE (ok (R"({"cmd":"set_test_tone","enabled":true,"volumeDb":-60})"));   // blocks run their MIDI steps
    }

    void TearDown() override
    {
        if (host.port > 0)
        {
            host.process.sendSignal (SIGTERM);
            EXPECT_EQ (host.process.waitForExit(), 0);
        }
        peer.close();
    }

    // One request. The server closes a connection left silent for half a second, which the waits
    // here can be, and then has not read the request: it is sent again on a new connection.
    juce::var call (const std::string& line)
    {
        auto reply = host.send (line);
        if (reply.isVoid() && host.process.isRunning())
        {
            host.client.close();
            reply = host.send (line);
        }
        return reply;
    }
    bool ok (const std::string& line) { return (bool) call (line).getProperty ("ok", false); }

    // A message-thread command, asked again while it answers that it timed out (a loaded machine
    // can keep the message thread, or JACK's client opening, busy for that long; the late job still
    // runs to its end, and these commands may run twice).
    juce::var callJob (const std::string& line)
    {
        juce::var reply;
        for (int attempt = 0; attempt < 5; ++attempt)
        {
            reply = call (line);
            if (! reply["error"].toString().endsWith ("timed out"))
                break;
        }
        return reply;
    }

    // Applies the preferences and waits until the peer's messages reach the host (the preferences
    // open the peer's output as an input): a connection joins JACK's graph a few periods after it
    // is made, and what is sent before is lost.
    void applyPrefs (const std::string& prefs)
    {
        // The engine's JACK client may fail to open on a loaded machine; each apply looks for it again.
        ASSERT_TRUE (ok (R"({"cmd":"set_midi_learn","armed":true})"));
        ASSERT_TRUE (waitFor ([&] {
            const auto applied = callJob (R"({"cmd":"set_midi_prefs","prefs":)" + prefs + "}");
            EXPECT_TRUE ((bool) applied["ok"]) << juce::JSON::toString (applied, true);
            return peer.sendUntil ({ 0xB0, 119, 0 }, [&] {
                return call (R"({"cmd":"consume_midi_learned"})")["source"].toString() == "cc:1:119";
            }, 3000);
        }, 30000));
        ASSERT_TRUE (ok (R"({"cmd":"set_midi_learn","armed":false})"));
        while (! call (R"({"cmd":"midi_services_status"})")["remoteEvents"].getArray()->isEmpty())
        {
        }
    }

    // Waits until the host's output reaches the peer (the host echoes its live controllers to its
    // track outputs), then forgets what came in.
    void waitForTrackOutput()
    {
        ASSERT_TRUE (waitFor ([&] {
            call (R"({"cmd":"midi_cc","cc":119,"value":0})");
            return peer.waitUntil ([] (const auto& got) { return ! got.empty(); }, 50);
        }));
        peer.clearReceived();   // a late probe may still come in, which the tests pass over
    }

    // The remote events of polled statuses until `count` arrived (or the time ran out).
    std::vector<juce::var> remoteEvents (size_t count)
    {
        std::vector<juce::var> events;
        waitFor ([&] {
            const auto status = call (R"({"cmd":"midi_services_status"})");
            for (const auto& e : *status["remoteEvents"].getArray())
                events.push_back (e);
            return events.size() >= count;
        });
        return events;
    }

    // The frames at which the peer received exactly these bytes.
    std::vector<uint64_t> framesOf (const Bytes& bytes)
    {
        std::vector<uint64_t> frames;
        for (const auto& e : peer.received())
            if (e.bytes == bytes)
                frames.push_back (e.frame);
        return frames;
    }

    // The left level of a track's lane meter, -1 when the track has none.
    double lane (const juce::String& id)
    {
        const auto lanes = call (R"({"cmd":"status_lite"})")["laneMeters"];
        for (int i = 0; lanes.isArray() && i < lanes.size(); ++i)
            if (lanes[i]["id"] == juce::var (id))
                return (double) lanes[i]["l"];
        return -1.0;
    }

    void applySession (const std::string& document)
    {
        const auto reply = call (R"({"cmd":"set_session","session":)" + document + "}");
        ASSERT_TRUE ((bool) reply["ok"]) << juce::JSON::toString (reply, true);
    }

    JackServer server;
    JackMidiPeer peer;
    TempFolder tmp;
    RunningHost host;
};

bool hasDevice (const juce::var& devices, const char* id, const char* direction)
{
    for (const auto& d : *devices.getArray())
        if (d["id"].toString() == id && d["name"].toString() == id && d["direction"].toString() == direction)
            return true;
    return false;
}
} // namespace

TEST_F (MidiOverJack, ListsThePeersPortsAndConnectsThemWhenOpened)
{
    const auto reply = callJob (R"({"cmd":"list_midi_devices","requestId":7})");
    ASSERT_TRUE ((bool) reply["ok"]) << juce::JSON::toString (reply, true);
    EXPECT_EQ (reply["requestId"], juce::var (7));
    EXPECT_TRUE (hasDevice (reply["devices"], "orvtest:out", "in")) << juce::JSON::toString (reply, true);
    EXPECT_TRUE (hasDevice (reply["devices"], "orvtest:in", "out"));

    applyPrefs (R"({"inputPorts":[{"id":"orvtest:out","track":true}],"outputPorts":[{"id":"orvtest:in","sync":true}]})");
    EXPECT_TRUE (waitFor ([&] { return peer.isConnectedTo (false, "orvantix-midi:in_1"); }));
    EXPECT_TRUE (waitFor ([&] { return peer.isConnectedTo (true, "orvantix-midi:out_1"); }));
    EXPECT_NE (server.listPorts ({ "-c" }).indexOf ("orvantix-midi:in_1"), -1);

    // Without "prefs" the request itself holds the preferences; every apply replaces all ports. (JACK
    // shows a changed connection to other clients from its next period on.)
    ASSERT_TRUE ((bool) callJob (R"({"cmd":"set_midi_prefs","outputPorts":[{"id":"orvtest:in","sync":true}]})")["ok"]);
    EXPECT_TRUE (waitFor ([&] { return ! peer.isConnectedTo (false, "orvantix-midi:in_1"); }));
    EXPECT_TRUE (waitFor ([&] { return peer.isConnectedTo (true, "orvantix-midi:out_1"); }));
    ASSERT_TRUE ((bool) callJob (R"({"cmd":"set_midi_prefs","prefs":{}})")["ok"]);
    EXPECT_TRUE (waitFor ([&] { return ! peer.isConnectedTo (true, "orvantix-midi:out_1"); }));
}

TEST_F (MidiOverJack, NotesFromThePeerAreCapturedAndEchoedToTrackOutputs)
{
    applyPrefs (R"({"inputPorts":[{"id":"orvtest:out","track":true}],"outputPorts":[{"id":"orvtest:in","track":true}]})");
    waitForTrackOutput();

    peer.send ({ 0x90, 0x3C, 0x64 });
    EXPECT_TRUE (waitFor ([&] {
        const auto open = call (R"({"cmd":"capture_midi_status"})")["openNotes"];
        return open.size() == 1 && (int) open[0] == 60;
    }));
    EXPECT_TRUE (peer.waitUntil ([] (const auto& got) {
        return std::any_of (got.begin(), got.end(), [] (const auto& e) { return e.bytes == Bytes { 0x90, 0x3C, 0x64 }; });
    }, 10000)) << "incoming notes are echoed to the track outputs";

    // A phrase played at chosen frames: 60 for half a beat, then 64 one beat later, at 120 BPM.
    peer.send ({ 0x80, 0x3C, 0x00 });
    ASSERT_TRUE (waitFor ([&] { return (int) call (R"({"cmd":"capture_midi_status"})")["noteCount"] == 1; }));
    call (R"({"cmd":"capture_midi_cancel"})");
    const uint64_t at = peer.frameTime() + 4800;
    peer.sendAt (at, { 0x90, 60, 100 });
    peer.sendAt (at + 12000, { 0x80, 60, 0 });
    peer.sendAt (at + 24000, { 0x90, 64, 127 });
    peer.sendAt (at + 36000, { 0x80, 64, 0 });
    ASSERT_TRUE (waitFor ([&] { return (int) call (R"({"cmd":"capture_midi_status"})")["noteCount"] == 2; }));

    const auto phrase = call (R"({"cmd":"capture_midi_consume","requestId":"p"})");
    EXPECT_EQ (phrase["requestId"].toString(), "p");
    ASSERT_EQ ((int) phrase["noteCount"], 2) << juce::JSON::toString (phrase, true);
    const auto notes = phrase["notes"];
    // Track input enters each block at its start, after the MIDI input thread handed it on: positions
    // are good to a block (0.0213 beats) on a quiet machine; a loaded one delays that thread.
    constexpr double block = 0.125;
    EXPECT_EQ ((int) notes[0]["pitch"], 60);
    EXPECT_EQ ((double) notes[0]["startBeat"], 0.0);
    EXPECT_NEAR ((double) notes[0]["lengthBeats"], 0.5, 2 * block);
    EXPECT_EQ ((int) notes[1]["pitch"], 64);
    EXPECT_NEAR ((double) notes[1]["startBeat"], 1.0, 2 * block);
    EXPECT_NEAR ((double) notes[1]["velocity"], 1.0, 1e-6);
    EXPECT_NEAR ((double) phrase["lengthBeats"], 1.5, 2 * block);
    EXPECT_FALSE ((bool) phrase["hadTransport"]);
    EXPECT_EQ ((int) call (R"({"cmd":"capture_midi_status"})")["noteCount"], 0);
}

// The engine always listens: a note played into a track input is captured and echoed with nothing loaded (the block
// renders nothing, but its track MIDI still runs) as with a session loaded.
TEST_F (MidiOverJack, TrackInputNotesAreCapturedAndEchoedWithOrWithoutASession)
{
    applyPrefs (R"({"inputPorts":[{"id":"orvtest:out","track":true}],"outputPorts":[{"id":"orvtest:in","track":true}]})");
    waitForTrackOutput();
    ASSERT_TRUE (ok (R"({"cmd":"set_test_tone","enabled":false})"));   // nothing loaded, nothing to play: idle
    ASSERT_TRUE (waitFor ([&] { return (double) call (R"({"cmd":"status_lite"})")["meterL"] == 0.0; }));

    struct Case
    {
        const char* name;
        const char* session;   // none: nothing is loaded
        uint8_t pitch;
    };
    const Case cases[] = {
        { "nothing loaded", nullptr, 60 },
        { "a session loaded", R"({"version":2,"tracks":[{"id":"keys","kind":"midi"}]})", 62 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        if (c.session != nullptr)
            applySession (c.session);
        peer.clearReceived();
        peer.send ({ 0x90, c.pitch, 100 });
        EXPECT_TRUE (waitFor ([&] {
            const auto open = call (R"({"cmd":"capture_midi_status"})")["openNotes"];
            return open.size() == 1 && (int) open[0] == c.pitch;
        }));
        EXPECT_TRUE (peer.waitUntil ([&] (const auto& got) {
            return std::any_of (got.begin(), got.end(), [&] (const auto& e) { return e.bytes == Bytes { 0x90, c.pitch, 100 }; });
        }, 10000)) << "the note is echoed to the track outputs";

        const auto drained = call (R"({"cmd":"capture_midi_drain","closeOpen":true})");
        ASSERT_EQ ((int) drained["completedCount"], 1) << juce::JSON::toString (drained, true);
        EXPECT_EQ ((int) drained["openCount"], 0);
        EXPECT_EQ ((int) drained["notes"][0]["pitch"], c.pitch);
        EXPECT_NEAR ((double) drained["notes"][0]["velocity"], 100.0 / 127.0, 1e-6);
        peer.send ({ 0x80, c.pitch, 0 });
    }
}

TEST_F (MidiOverJack, LearnBindsAControllerToAParameterThroughTheRemoteMap)
{
    applyPrefs (R"({"inputPorts":[{"id":"orvtest:out","remote":true}]})");
    ASSERT_TRUE (ok (R"({"cmd":"set_midi_learn","enabled":true})"));
    peer.send ({ 0xB0, 7, 0 });
    juce::String learned;
    ASSERT_TRUE (waitFor ([&] {
        learned = call (R"({"cmd":"consume_midi_learned"})")["source"].toString();
        return learned.isNotEmpty();
    }));
    EXPECT_EQ (learned, "cc:1:7");
    EXPECT_EQ (call (R"({"cmd":"consume_midi_learned"})")["source"].toString(), "");
    ASSERT_TRUE (ok (R"({"cmd":"set_midi_learn"})"));
    EXPECT_FALSE ((bool) call (R"({"cmd":"midi_services_status"})")["learnArmed"]);

    ASSERT_TRUE (ok (R"({"cmd":"set_midi_remote_map","bindings":[{"source":")" + learned.toStdString()
                     + R"(","target":{"kind":"parameter","instanceId":"editor","paramId":"gain"}}]})"));
    peer.send ({ 0xB0, 7, 100 });
    const auto events = remoteEvents (1);
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (events[0]["kind"].toString(), "parameter");
    EXPECT_EQ (events[0]["instanceId"].toString(), "editor");
    EXPECT_EQ (events[0]["paramId"].toString(), "gain");
    EXPECT_NEAR ((double) events[0]["value01"], 100.0 / 127.0, 1e-6);
}

TEST_F (MidiOverJack, RemoteMapWithValueScalingMovesAMixerValueWithoutAJump)
{
    applyPrefs (R"({"takeoverMode":"valueScaling","inputPorts":[{"id":"orvtest:out","remote":true}]})");
    ASSERT_TRUE (ok (R"({"cmd":"set_midi_remote_map","bindings":[{"source":"cc:1:10","target":{"kind":"trackVolume","trackId":"t1"}}]})"));
    peer.send ({ 0xB0, 10, 25 });
    peer.send ({ 0xB0, 10, 76 });
    peer.send ({ 0xB0, 10, 77 });
    peer.send ({ 0xB0, 21, 127 });   // a transport controller on a remote port
    const auto events = remoteEvents (4);
    ASSERT_EQ (events.size(), 4u);
    // The first message sends its own value, the second is scaled (v + (v - L)(1 - v)/(1 - L)) and
    // picks the control up, the third passes.
    const double l = 25.0 / 127.0, v = 76.0 / 127.0;
    const double expected[] = { l, v + (v - l) * (1.0 - v) / (1.0 - l), 77.0 / 127.0 };
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ (events[(size_t) i]["kind"].toString(), "trackVolume");
        EXPECT_EQ (events[(size_t) i]["trackId"].toString(), "t1");
        EXPECT_NEAR ((double) events[(size_t) i]["value01"], expected[i], 1e-5) << i;
    }
    EXPECT_EQ (events[3]["kind"].toString(), "transportPlay");
}

TEST_F (MidiOverJack, MackieSurfaceGetsItsQueryAndSendsFaders)
{
    applyPrefs (R"({"controlSurfaces":[{"surface":"mackie","input":"orvtest:out","output":"orvtest:in"}]})");
    ASSERT_TRUE (ok (R"({"cmd":"dump_midi_surface","slot":0})"));
    EXPECT_TRUE (peer.waitUntil ([] (const auto& got) {
        return std::any_of (got.begin(), got.end(), [] (const auto& e) {
            return e.bytes == Bytes { 0xF0, 0x00, 0x00, 0x66, 0x14, 0x00, 0xF7 };
        });
    }, 10000));

    const auto invalid = call (R"({"cmd":"dump_midi_surface","slot":6})");
    EXPECT_FALSE ((bool) invalid["ok"]);
    EXPECT_EQ (invalid["error"].toString(), "Invalid surface slot");
    EXPECT_FALSE (invalid.hasProperty ("code"));
    EXPECT_EQ (call (R"({"cmd":"dump_midi_surface","slot":1})")["error"].toString(), "No control surface selected");

    peer.send ({ 0xE0, 0x00, 0x7F });   // fader 1 near the top
    peer.send ({ 0x90, 94, 127 });      // play
    const auto events = remoteEvents (2);
    ASSERT_EQ (events.size(), 2u);
    EXPECT_EQ (events[0]["kind"].toString(), "trackVolumeBank");
    EXPECT_EQ (events[0]["trackId"].toString(), "0");
    EXPECT_NEAR ((double) events[0]["value01"], 16256.0 / 16383.0, 1e-6);
    EXPECT_EQ (events[1]["kind"].toString(), "transportPlay");
}

TEST_F (MidiOverJack, FollowsA140BpmClockFromThePeer)
{
    applyPrefs (R"({"inputPorts":[{"id":"orvtest:out","sync":true}]})");
    // The estimates a steady 140 BPM clock gives from 120: five steps of 2.8, then 35% of the rest.
    std::vector<double> steps { 120.0 };
    for (int beat = 0; beat < 16; ++beat)
        steps.push_back (beat < 5 ? steps.back() + 2.8 : steps.back() + 0.35 * (140.0 - steps.back()));

    // A timing clock every 857.142857 frames at 48 kHz, for 16 beats.
    peer.startClock (peer.frameTime() + 2400, 48000.0 * 60.0 / 140.0 / 24.0, 24 * 16 + 1);
    juce::var status;
    double highest = 0.0;
    bool onTheSteps = true;
    waitFor ([&] {
        status = call (R"({"cmd":"status"})");
        const double bpm = (double) status["externalClockBpm"];
        if (bpm > 0.0)
            onTheSteps = onTheSteps && std::any_of (steps.begin(), steps.end(), [&] (double s) { return std::abs (s - bpm) < 0.1; });
        highest = std::max (highest, bpm);
        return bpm > 139.5;
    }, 20000);
    EXPECT_TRUE (onTheSteps) << "every estimate is one of the steps";
    // A loaded machine may stall JACK long enough to restart a beat's measurement now and then.
    EXPECT_GE (highest, steps[8]) << juce::JSON::toString (status, true);
    // The transport takes the followed tempo in its next block.
    EXPECT_TRUE (waitFor ([&] {
        status = call (R"({"cmd":"status"})");
        return std::abs ((double) status["bpm"] - (double) status["externalClockBpm"]) <= 0.05;
    })) << juce::JSON::toString (status, true);

    EXPECT_TRUE (waitFor ([&] { return ! (bool) call (R"({"cmd":"status"})")["externalClockActive"]; }))
        << "a clock that stopped for more than half a second is no longer followed";
}

TEST_F (MidiOverJack, SendsClockAndSongPositionToSyncOutputs)
{
    ASSERT_TRUE (ok (R"({"cmd":"load_plugin","path":"builtin:utility","instanceId":"editor"})"));
    applyPrefs (R"({"inputPorts":[{"id":"orvtest:out","sync":true}],"outputPorts":[{"id":"orvtest:in","sync":true}]})");
    ASSERT_TRUE (ok (R"({"cmd":"resync_external_hardware"})"));
    ASSERT_TRUE (waitFor ([&] { return ! framesOf ({ 0xFB }).empty(); })) << "the output reaches the peer";
    EXPECT_EQ (peer.received().front().bytes, (Bytes { 0xF2, 0x00, 0x00 })) << "a resync without beats goes to 0";
    peer.clearReceived();

    ASSERT_TRUE (ok (R"({"cmd":"play"})"));
    ASSERT_TRUE (waitFor ([&] { return framesOf ({ 0xF8 }).size() >= 49; }));
    ASSERT_TRUE (ok (R"({"cmd":"resync_external_hardware","beats":8,"requestId":3})"));
    ASSERT_TRUE (waitFor ([&] { return ! framesOf ({ 0xF2, 0x20, 0x00 }).empty(); }));
    ASSERT_TRUE (ok (R"({"cmd":"stop"})"));
    const auto stopped = call (R"({"cmd":"status"})");
    ASSERT_TRUE (waitFor ([&] { return ! framesOf ({ 0xFC }).empty(); }));

    const auto log = peer.received();
    ASSERT_GE (log.size(), 3u);
    EXPECT_EQ (log[0].bytes, (Bytes { 0xF2, 0x00, 0x00 }));
    EXPECT_EQ (log[1].bytes, (Bytes { 0xFA })) << "a start from the top";
    int clocks = 0, clocksAfterResync = 0;
    bool resynced = false;
    for (size_t i = 0; i < log.size(); ++i)
    {
        if (log[i].bytes == Bytes { 0xF2, 0x20, 0x00 })
        {
            ASSERT_LT (i + 1, log.size());
            EXPECT_EQ (log[i + 1].bytes, (Bytes { 0xFB })) << "song position 32 (beat 8), then continue";
            resynced = true;
        }
        if (log[i].bytes == Bytes { 0xF8 })
            (resynced ? clocksAfterResync : clocks) += 1;
    }
    EXPECT_EQ (log.back().bytes, (Bytes { 0xFC }));
    // 24 clocks per beat: as many as the transport moved (a resync restarts the count's phase, so
    // each part may be one short).
    const double beats = (double) stopped["beats"];
    EXPECT_NEAR (clocks + clocksAfterResync, beats * 24.0, 2.0) << "beats " << beats;
}

// MIDI tracks with an Analog each, all listening to MIDI: a note reaches the instrument of every track that
// monitors the port it came from and passes the track's channel filter, and no other.
TEST_F (MidiOverJack, NotesReachTheInstrumentsOfTheTracksListeningToTheirPort)
{
    auto track = [] (const char* id, const char* input, const char* channel, const char* monitor) {
        return std::string (R"({"id":")") + id + R"(","kind":"midi","mixer":{"gain":1,"pan":0.5},"routing":{"inputType":")" + input
             + R"(","inputChannel":")" + channel + R"(","monitor":")" + monitor + R"("},"devices":[{"instanceId":"synth-)" + id
             + R"(","path":"builtin:analog"}]})";
    };
    applySession (R"({"version":2,"tracks":[)" + track ("ch1", "midi:orvtest:out", "1", "in") + ","
                  + track ("ch2", "midi:orvtest:out", "2", "in") + "," + track ("any", "midi:", "all", "in") + ","
                  + track ("elsewhere", "midi:orvtest:other", "all", "in") + "," + track ("unmonitored", "midi:orvtest:out", "all", "off")
                  + "]}");
    applyPrefs (R"({"inputPorts":[{"id":"orvtest:out","track":true}]})");
    ASSERT_TRUE (ok (R"({"cmd":"play"})"));   // the lane meters are published while the transport runs
    ASSERT_TRUE (waitFor ([&] { return lane ("ch1") == 0.0; }));

    peer.send ({ 0x90, 60, 100 });   // channel 1
    ASSERT_TRUE (waitFor ([&] { return lane ("ch1") > 0.01 && lane ("any") > 0.01; })) << juce::JSON::toString (call (R"({"cmd":"status_lite"})"), true);
    for (const char* silent : { "ch2", "elsewhere", "unmonitored" })
        EXPECT_EQ (lane (silent), 0.0) << silent;

    peer.send ({ 0x91, 64, 100 });   // channel 2
    EXPECT_TRUE (waitFor ([&] { return lane ("ch2") > 0.01; }));
    for (const char* silent : { "elsewhere", "unmonitored" })
        EXPECT_EQ (lane (silent), 0.0) << silent;
    peer.send ({ 0x80, 60, 0 });
    peer.send ({ 0x81, 64, 0 });
}

// A MIDI track routed to "midi:<port>" sends its MIDI to that output, whatever the output's roles (this one only
// has "remote", so nothing is echoed to it); a track of the other channel, with no MIDI output, sends nothing.
TEST_F (MidiOverJack, AMidiTrackRoutedToAPortSendsItsMidiThere)
{
    auto track = [] (const char* id, const char* channel, const char* output) {
        return std::string (R"({"id":")") + id + R"(","kind":"midi","routing":{"inputType":"midi:orvtest:out","inputChannel":")"
             + channel + R"(","monitor":"in","outputType":")" + output + R"("}})";
    };
    applySession (R"({"version":2,"tracks":[)" + track ("ch2", "2", "noOutput") + "," + track ("ch1", "1", "midi:orvtest:in") + "]}");
    applyPrefs (R"({"inputPorts":[{"id":"orvtest:out","track":true}],"outputPorts":[{"id":"orvtest:in","remote":true}]})");
    // The output's connection joins JACK's graph a few periods after it is made: notes are played until one arrives.
    ASSERT_TRUE (waitFor ([&] {
        peer.send ({ 0x91, 64, 90 });   // channel 2, ahead of the channel 1 note each time
        peer.send ({ 0x90, 60, 100 });
        return peer.waitUntil ([] (const auto& got) { return ! got.empty(); }, 200);
    }));
    peer.send ({ 0x80, 60, 0 });
    ASSERT_TRUE (waitFor ([&] { return ! framesOf ({ 0x80, 60, 0 }).empty(); }));
    for (const auto& e : peer.received())
        EXPECT_TRUE (e.bytes == (Bytes { 0x90, 60, 100 }) || e.bytes == (Bytes { 0x80, 60, 0 }))
            << "only the channel 1 track's notes arrive, got " << (int) e.bytes[0];
    peer.send ({ 0x81, 64, 0 });
}

// An External Instrument on a MIDI track forwards the track's notes to the outputs with the track role. Such an
// output also hears the engine's echo of every incoming note, so with the device active each note arrives twice
// (the echo, then the device's copy from the same block); inactive, or on a track of another channel, once.
TEST_F (MidiOverJack, AnExternalInstrumentForwardsItsTracksNotesToTheTrackOutputs)
{
    struct Case
    {
        const char* name;
        const char* channel;
        const char* params;
        size_t copies;
    };
    const Case cases[] = {
        { "active", "1", "{}", 2 },
        { "inactive", "1", R"({"active":0})", 1 },
        { "on a track of another channel", "2", "{}", 1 },
    };
    applyPrefs (R"({"inputPorts":[{"id":"orvtest:out","track":true}],"outputPorts":[{"id":"orvtest:in","track":true}]})");
    waitForTrackOutput();
    int note = 60;
    for (const auto& c : cases)
    {
        applySession (std::string (R"({"version":2,"tracks":[{"id":"hw","kind":"midi","routing":{"inputType":"midi:orvtest:out","inputChannel":")")
                      + c.channel + R"(","monitor":"in"},"devices":[{"instanceId":"ext","path":"builtin:external-instrument","params":)" + c.params
                      + "}]}]}");
        peer.clearReceived();
        ++note;
        peer.send ({ 0x90, (uint8_t) note, 100 });
        peer.send ({ 0x80, (uint8_t) note, 0 });
        // Both copies of a note leave in one block, so once the note-offs are in every note-on is too.
        EXPECT_TRUE (waitFor ([&] { return framesOf ({ 0x80, (uint8_t) note, 0 }).size() >= c.copies; }, 10000)) << c.name;
        // A copy more than expected would come with the echo, in the same period.
        EXPECT_EQ (framesOf ({ 0x90, (uint8_t) note, 100 }).size(), c.copies) << c.name;
        EXPECT_EQ (framesOf ({ 0x80, (uint8_t) note, 0 }).size(), c.copies) << c.name;
    }
}
