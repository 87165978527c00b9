// Automation and MIDI sequences through the real program over TCP, read back where they land: the master meters,
// the status, the test plug-ins' parameters and the MIDI the test instrument received.
#include "support/AudioFileSupport.h"
#include "support/MeterWait.h"
#include "TestPlugins.h"

#include <cmath>

using namespace orvantix::test;

namespace
{
// The fader law of every strip on the left channel: gain x 0.85 x cos(pan x pi/2).
double faderLeft (double gain, double pan) { return gain * 0.85 * std::cos (pan * juce::MathConstants<double>::halfPi); }
constexpr double engineGain = 0.85; // the output gain, applied at the outputs and the meters

struct AutomationOverTcp : ::testing::Test
{
    void SetUp() override
    {
        ASSERT_TRUE (host.start());
        sine = folder.dir.getChildFile ("sine.wav");
        ASSERT_TRUE (writeWav (sine, 48000.0, 1, 48000 * 5, [] (int, int64_t k) { return sineAt (1000.0, 48000.0, k, 1.0); }));
    }

    juce::var request (const juce::String& line) { return host.send (line.toStdString()); }

    void expectOk (const juce::String& line)
    {
        const auto reply = request (line);
        EXPECT_TRUE ((bool) reply["ok"]) << line << " -> " << juce::JSON::toString (reply);
    }

    // Track "a" playing the full-scale sine over a looped 8 beats, with more keys of the track and of the document.
    juce::String session (const juce::String& trackKeys, const juce::String& topKeys = {}) const
    {
        return "{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":true,\"loopStartBeat\":0,\"loopEndBeat\":8,\"arrangementBeats\":8}" + topKeys
             + ",\"tracks\":[{\"id\":\"a\"," + trackKeys + ",\"clips\":[{\"id\":\"ca\",\"path\":" + juce::JSON::toString (sine.getFullPathName())
             + ",\"startBeat\":0,\"lengthBeats\":8}]}]}";
    }

    void apply (const juce::String& document) { expectOk ("{\"cmd\":\"set_session\",\"session\":" + document + "}"); }

    double lite (const char* key) { return (double) request (R"({"cmd":"status_lite"})")[key]; }

    // Waits until the status key holds the value within the tolerance; the last reading.
    double waitFor (const char* key, double want, double tolerance)
    {
        double last = 0.0;
        waitUntil ([&] {
            last = lite (key);
            return std::abs (last - want) <= tolerance;
        });
        return last;
    }

    bool recorded (int lane, const juce::String& target, double beat, double value)
    {
        const auto reply = request ("{\"cmd\":\"record_automation\",\"targetId\":" + juce::String (lane) + ",\"beat\":" + juce::String (beat)
                                    + ",\"value\":" + juce::String (value) + ",\"target\":" + target + "}");
        EXPECT_TRUE ((bool) reply["ok"]) << juce::JSON::toString (reply);
        EXPECT_TRUE (reply["requestId"].isVoid());
        return (bool) reply["wrote"];
    }

    // The messages the test plug-in of the instance has received (the last 64).
    juce::StringArray midiOf (const juce::String& instanceId)
    {
        const auto reply = request ("{\"cmd\":\"get_plugin_state\",\"instanceId\":" + juce::JSON::toString (instanceId) + "}");
        return juce::StringArray::fromTokens (testPluginStateField (pluginTextOfChunk (reply["stateChunk"].toString()), "midi"), ",", "");
    }

    TempFolder folder;
    RunningHost host;
    juce::File sine;
};

const juce::String gainOfA = R"({"kind":"mixerGain","owner":{"type":"track","id":"a"}})";
} // namespace

// Lanes of track gain (1 over a mixer gain of 0.1), pan (hard left), clip gain (0.5) and a device's parameter (0.25)
// give the meters the closed form of those values; a tempo lane of 0.5 sets 170 BPM, and the device shows its value.
TEST_F (AutomationOverTcp, EnvelopesMoveTheMixTempoAndDeviceParametersDuringPlayback)
{
    const auto gainPlugin = juce::JSON::toString (testPlugin ("OrvGain").getFullPathName());
    const auto lane = [] (int id, const juce::String& target, double value) {
        return "{\"targetId\":" + juce::String (id) + ",\"target\":" + target + ",\"events\":[{\"time\":0,\"value\":" + juce::String (value) + "}]}";
    };
    auto document = session ("\"mixer\":{\"gain\":0.1,\"pan\":0.5},\"devices\":[{\"instanceId\":\"g\",\"path\":" + gainPlugin + ",\"params\":{\"Gain\":1}}],"
                             "\"automationEnvelopes\":[" + lane (1, gainOfA, 1.0) + ","
                             + lane (2, R"({"kind":"mixerPan","owner":{"type":"track","id":"a"}})", 0.0) + ","
                             + lane (3, R"({"kind":"deviceParam","owner":{"type":"track","id":"a"},"deviceInstanceId":"g","paramId":"gain"})", 0.25) + "]",
                             ",\"master\":{\"automationEnvelopes\":[" + lane (4, R"({"kind":"transportBpm"})", 0.5) + "]}");
    document = document.replace ("\"lengthBeats\":8}", "\"lengthBeats\":8,\"envelopes\":[" + lane (5, R"({"kind":"clipGain","owner":{"type":"track","id":"a"}})", 0.5) + "]}");
    apply (document);
    expectOk (R"({"cmd":"play"})");

    EXPECT_NEAR (waitFor ("bpm", 170.0, 1e-9), 170.0, 1e-9);
    const double expected = 0.5 * 0.25 * faderLeft (1.0, 0.0) * faderLeft (0.85, 0.5) * engineGain;
    EXPECT_NEAR (waitFor ("meterL", expected, 2.0e-3), expected, 2.0e-3);
    EXPECT_NEAR (waitFor ("meterR", 0.0, 1.0e-4), 0.0, 1.0e-4);
    const auto params = request (R"({"cmd":"list_params","instanceId":"g"})")["params"];
    bool seen = false;
    for (int i = 0; params.isArray() && i < params.size(); ++i)
        if (params[i]["name"].toString() == "Gain")
        {
            seen = true;
            EXPECT_NEAR ((double) params[i]["value"], 0.25, 1.0e-6);
        }
    EXPECT_TRUE (seen) << juce::JSON::toString (params);
}

// Each mode records a gain point of 0 into a lane the session does not have (it then plays: the meter falls silent),
// then, after the touch ended, a point of 1 at the same beat: refused in touch mode (the lane stays silent), taken in
// latch and write mode (the meter comes back). Read mode records nothing, and neither does a stopped transport.
TEST_F (AutomationOverTcp, RecordedPointsPlayBackInTouchLatchAndWriteModes)
{
    const double loud = faderLeft (1.0, 0.5) * faderLeft (0.85, 0.5) * engineGain;
    struct Case
    {
        const char* mode;      // as sent
        const char* reported;  // by get_automation_mode
        bool recordsFirst, recordsAfterTouchEnds;
    };
    const Case cases[] = {
        { "read", "read", false, false },
        { "TOUCH", "touch", true, false },
        { "Latch", "latch", true, true },
        { "write", "write", true, true },
    };
    for (const auto& c : cases)
    {
        apply (session (R"("mixer":{"gain":1,"pan":0.5})"));
        expectOk ("{\"cmd\":\"set_automation_mode\",\"mode\":\"" + juce::String (c.mode) + "\"}");
        const auto mode = request (R"({"cmd":"get_automation_mode"})");
        EXPECT_EQ (mode["mode"].toString(), juce::String (c.reported)) << c.mode;
        EXPECT_TRUE (mode["requestId"].isVoid());
        EXPECT_FALSE (recorded (9, gainOfA, 0.0, 0.0)) << c.mode << ": the transport is stopped";

        expectOk (R"({"cmd":"play"})");
        EXPECT_NEAR (waitFor ("meterL", loud, 2.0e-3), loud, 2.0e-3) << c.mode;
        expectOk ("{\"cmd\":\"begin_automation_touch\",\"targetId\":9,\"target\":" + gainOfA + "}");
        EXPECT_EQ (recorded (9, gainOfA, 0.0, 0.0), c.recordsFirst) << c.mode;
        if (c.recordsFirst)
            EXPECT_NEAR (waitFor ("meterL", 0.0, 1.0e-4), 0.0, 1.0e-4) << c.mode << ": the recorded lane plays";
        expectOk (R"({"cmd":"end_automation_touch","targetId":9})");
        EXPECT_EQ (recorded (9, gainOfA, 0.002, 1.0), c.recordsAfterTouchEnds) << c.mode;
        if (c.recordsAfterTouchEnds)
            EXPECT_NEAR (waitFor ("meterL", loud, 2.0e-3), loud, 2.0e-3) << c.mode << ": the point replaced the lane's value";
        else
            EXPECT_NEAR (lite ("meterL"), c.recordsFirst ? 0.0 : loud, 2.0e-3) << c.mode;
        expectOk (R"({"cmd":"stop"})");
    }
    expectOk (R"({"cmd":"set_automation_mode","mode":"off"})");
    EXPECT_EQ (request (R"({"cmd":"get_automation_mode"})")["mode"].toString(), "read");
}

// A lane the controlling application marked disabled (its fader moved by hand) leaves the mixer's value in force until
// reenable_automation (without a targetId: every lane) brings it back.
TEST_F (AutomationOverTcp, ReenableRestoresALaneOverriddenByHand)
{
    apply (session (R"("mixer":{"gain":1,"pan":0.5},"automationEnvelopes":[{"targetId":3,"disabled":true,"target":)" + gainOfA
                    + R"(,"events":[{"time":0,"value":0}]}])"));
    expectOk (R"({"cmd":"play"})");
    const double loud = faderLeft (1.0, 0.5) * faderLeft (0.85, 0.5) * engineGain;
    EXPECT_NEAR (waitFor ("meterL", loud, 2.0e-3), loud, 2.0e-3);
    expectOk (R"({"cmd":"reenable_automation"})");
    EXPECT_NEAR (waitFor ("meterL", 0.0, 1.0e-4), 0.0, 1.0e-4);
}

// What record_automation cannot honour is answered as such: ids too long to ever match are refused with an error,
// a point for a track the session lacks answers "wrote" false, and touch slots come free when touches end, so more
// than 64 lanes can be recorded one after another.
TEST_F (AutomationOverTcp, DroppedPointsLongIdsAndTouchSlots)
{
    apply (session (R"("mixer":{"gain":1,"pan":0.5})"));
    expectOk (R"({"cmd":"play"})");
    expectOk (R"({"cmd":"set_automation_mode","mode":"touch"})");

    const auto longId = juce::String::repeatedString ("x", 64);
    const auto longOwner = R"({"kind":"mixerGain","owner":{"type":"track","id":")" + longId + "\"}}";
    const struct { juce::String line; juce::String error; } refusals[] = {
        { "{\"cmd\":\"record_automation\",\"targetId\":1,\"beat\":0,\"value\":0.5,\"target\":" + longOwner + "}",
          "record_automation: target owner id longer than 63 bytes" },
        { R"({"cmd":"begin_automation_touch","targetId":1,"target":{"kind":"deviceParam","deviceInstanceId":"g","paramId":")" + longId + "\"}}",
          "begin_automation_touch: target paramId longer than 63 bytes" },
    };
    for (const auto& r : refusals)
    {
        const auto reply = request (r.line);
        EXPECT_FALSE ((bool) reply["ok"]) << r.line;
        EXPECT_EQ (reply["error"].toString(), r.error);
    }
    EXPECT_FALSE (recorded (2, R"({"kind":"mixerGain","owner":{"type":"track","id":"nope"}})", 0.0, 0.5)) << "no such track";

    for (int lane = 100; lane < 170; ++lane)
    {
        expectOk ("{\"cmd\":\"begin_automation_touch\",\"targetId\":" + juce::String (lane) + ",\"target\":" + gainOfA + "}");
        EXPECT_TRUE (recorded (lane, gainOfA, 0.0, 1.0)) << "lane " << lane;
        expectOk ("{\"cmd\":\"end_automation_touch\",\"targetId\":" + juce::String (lane) + "}");
    }
}

// The primary sequence over TCP into the test instrument: notes of one pitch given out of time order both sound,
// clear_midi_sequence ends the note still held; a session whose clips flatten past the note limit is refused whole.
TEST_F (AutomationOverTcp, SequencesDriveTheInstrumentAndTheNoteLimitRefusesWholeSessions)
{
    expectOk ("{\"cmd\":\"load_plugin\",\"path\":" + juce::JSON::toString (testPlugin ("OrvSynth").getFullPathName()) + "}");
    expectOk (R"({"cmd":"set_midi_sequence","loopBeats":16,"notes":[{"pitch":60,"startBeat":1,"lengthBeats":1},)"
              R"({"pitch":60,"startBeat":0,"lengthBeats":1},{"pitch":64,"startBeat":2,"lengthBeats":8}]})");
    expectOk (R"({"cmd":"set_loop","loop":false})");
    expectOk (R"({"cmd":"play"})");
    const juce::StringArray played { "90 3c 66", "80 3c 00", "90 3c 66", "80 3c 00", "90 40 66" };
    juce::StringArray notes;
    EXPECT_TRUE (waitUntil ([&] {
        notes.clear();
        for (const auto& m : midiOf ({}))
            if (m.startsWith ("8") || m.startsWith ("9"))
                notes.add (m);
        return notes.size() >= played.size();
    })) << notes.joinIntoString (",");
    EXPECT_EQ (notes, played);
    expectOk (R"({"cmd":"clear_midi_sequence"})");
    EXPECT_TRUE (waitUntil ([&] { return midiOf ({}).contains ("80 40 00"); })) << midiOf ({}).joinIntoString (",");
    expectOk (R"({"cmd":"stop"})");

    apply (session (R"("mixer":{"gain":1,"pan":0.5})").replace ("\"bpm\":120", "\"bpm\":99"));
    const auto reply = request (R"({"cmd":"set_session","session":{"version":2,"transport":{"bpm":140},"tracks":[{"id":"m","kind":"midi",)"
                                R"("midiClips":[{"id":"c","lengthBeats":4096,"loop":{"startBeat":0,"endBeat":0.03125,"on":true},"notes":[)"
                                R"({"pitch":60,"startBeat":0,"lengthBeats":0.03,"ratchet":8},{"pitch":62,"startBeat":0,"lengthBeats":0.03,"ratchet":8}]}]}]}})");
    EXPECT_FALSE ((bool) reply["ok"]);
    EXPECT_EQ (reply["error"].toString(), "set_session: flattened MIDI notes exceeds limit (more than 1000000)");
    EXPECT_EQ (lite ("bpm"), 99.0) << "nothing of the refused session is applied";
}
