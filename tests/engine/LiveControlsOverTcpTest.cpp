// The transport, live controls, meters, reports and telemetry file of the real orvantix-host over TCP.

#include "support/HostProcess.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

using namespace orvantix::test;

namespace
{
// Each test gets its own host process, temporary folder and connection, so meters, revisions and
// overflow counts start fresh. Members are destroyed in reverse order: client and host go before
// temp, so the folder is still there while the host is being torn down. Keep temp declared first.
class LiveHost : public ::testing::Test
{
protected:
    // The steps depend on each other, so they are ASSERTs: a fatal failure here makes gtest skip
    // the test body instead of running it against a host that never came up.
    void SetUp() override
    {
        // The telemetry file lands in the application's temporary folder inside the TMPDIR the host is given.
        telemetryDir = temp.dir.getChildFile ("orvantix-host");
        // Port 0 leaves the choice of a free port to the system, so parallel runs don't collide;
        // the number to connect to is the one waitForReady returns.
        ASSERT_TRUE (host.start ({ "--port", "0", "--no-editor" }, { "TMPDIR=" + temp.dir.getFullPathName().toStdString() }));
        port = host.waitForReady();
        ASSERT_GT (port, 0) << host.stderrText();
        ASSERT_TRUE (client.connect (port));
        // The message thread finishes start-up (the audio device opens after the banner) before it answers the
        // full status; a slow machine can take longer than one status request waits.
        ASSERT_TRUE (waitUntil ([this] { return client.request (R"({"cmd":"status"})")["ok"] == juce::var (true); }));
    }

    // The check is not fatal, so a reply that isn't an object is still returned. Indexing it then
    // gives an empty var that reads as false or 0, and the test has already been marked as failed.
    juce::var send (const std::string& line)
    {
        auto reply = client.request (line);
        EXPECT_TRUE (reply.isObject()) << line;
        return reply;
    }
    juce::var lite (bool scope = false) { return send (scope ? R"({"cmd":"status_lite","scope":true})" : R"({"cmd":"status_lite"})"); }

    // Polls status_lite (which also keeps the connection from idling out) until the time has passed.
    juce::var liteAfter (std::chrono::milliseconds wait, bool scope = false)
    {
        const auto until = std::chrono::steady_clock::now() + wait;
        juce::var last;
        // The body runs before the time is tested, so at least one request goes out even for a
        // zero wait.
        do
        {
            last = lite (scope);
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        } while (std::chrono::steady_clock::now() < until);
        // Asks once more after the wait, because the last reply in the loop is followed by a 100
        // ms sleep and would be older than the deadline.
        return lite (scope);
    }

    // Keeps the order in which the object holds its properties, which the report tests compare.
    // The reply envelope, ok and requestId, is left out, and anything but an object gives an empty
    // list.
    static std::vector<juce::String> keysOf (const juce::var& object)
    {
        std::vector<juce::String> keys;
        if (auto* o = object.getDynamicObject())
            for (const auto& p : o->getProperties())
                if (p.name != juce::Identifier ("ok") && p.name != juce::Identifier ("requestId"))
                    keys.push_back (p.name.toString());
        return keys;
    }

    TempFolder temp;
    juce::File telemetryDir;
    HostProcess host;
    LineClient client;
    int port = 0;
};

// Compared as a whole vector, so a key that is added, removed or moved in the reply fails the test
// until this list changes in the same place.
const std::vector<juce::String> liteKeys {
    "lite", "playing", "bypassed", "bpm", "timeSigNum", "timeSigDen", "looping", "loopBeats", "loopStartBeat",
    "loopEndBeat", "beats", "gain", "meterL", "meterR", "rmsL", "rmsR", "truePeakL", "truePeakR", "truePeakDb",
    "lufsS", "clipped", "cpuPercent", "sampleRate", "blockSize", "engineVersion", "sessionVersion", "sessionRevision",
    "stateRevision", "recording", "inputOpen", "inputArmed", "inputMeterL", "inputMeterR", "recordStartBeat",
    "takeEnded", "latencySamples", "outputChannelCount", "inputChannelCount", "laneMeters"
};

// The full status carries the two scope keys without being asked, and ahead of callbackTiming,
// whereas status_lite appends them only on request.
const std::vector<juce::String> fullKeys {
    "loaded", "plugin", "playing", "bypassed", "bpm", "timeSigNum", "timeSigDen", "looping", "loopBeats",
    "loopStartBeat", "loopEndBeat", "beats", "gain", "meterL", "meterR", "rmsL", "rmsR", "truePeakL", "truePeakR",
    "truePeakDb", "lufsS", "clipped", "cpuPercent", "streamUnderruns", "paramFifoOverflows", "sampleResidentBytes",
    "lookAheadSeconds", "prefetchPending", "sampleRate", "blockSize", "editorOpen", "engineVersion", "sessionVersion",
    "sessionRevision", "stateRevision", "limitTracks", "limitGroups", "limitReturns", "limitClips",
    "limitAutomationLanes", "limitSendsPerEntity", "limitTotalSends", "limitChannels", "limitDevicesPerChain",
    "limitMidiEvents", "latencySamples", "sandbox", "fpPolicy", "fpContainmentEvents", "fpLastKind", "fpLastInstance",
    "fpLastChannel", "fpLastSample", "singleClock", "pluginCount", "noteTarget", "instances", "dryMonitor",
    "dryMonitorGain", "muteWet", "recording", "inputOpen", "inputArmed", "inputMeterL", "inputMeterR",
    "recordStartBeat", "takeEnded", "recordOverrunFrames", "midiFifoOverflows", "midiFloodDrops", "externalClockBpm",
    "externalClockActive", "followedBpm", "outputDeviceName", "inputDeviceName", "driverType", "testTone",
    "cpuSimulator", "driverErrorCompensationMs", "keepRecordLatency", "deviceName", "inputLatencyMs",
    "outputLatencyMs", "availableSampleRates", "availableBufferSizes", "outputChannelCount", "outputChannels",
    "inputChannelCount", "inputChannels", "laneMeters", "scopeSamples", "scopeSource", "callbackTiming"
};

// Copies the bytes instead of casting the pointer, as the offset need not be aligned for a float.
// There is no bounds check: the caller must know that at + 4 lies within the block.
float floatAt (const juce::MemoryBlock& b, size_t at)
{
    float f;
    std::memcpy (&f, static_cast<const char*> (b.getData()) + at, 4);
    return f;
}
} // namespace

TEST_F (LiveHost, ReportsCarryEveryKeyInOrder)
{
    EXPECT_EQ (keysOf (lite()), liteKeys);
    auto withScope = liteKeys;
    withScope.push_back ("scopeSamples");
    withScope.push_back ("scopeSource");
    EXPECT_EQ (keysOf (lite (true)), withScope);

    const auto full = send (R"({"cmd":"status"})");
    EXPECT_EQ (keysOf (full), fullKeys);
    EXPECT_EQ ((int) full["engineVersion"], 2);
    // Nothing has been applied or changed on this new host, so both revisions must still agree.
    EXPECT_EQ ((juce::int64) full["sessionRevision"], (juce::int64) full["stateRevision"]);
    EXPECT_EQ (full["noteTarget"].toString(), "editor");
    EXPECT_EQ ((double) full["truePeakDb"], -100.0);
    EXPECT_EQ (full["inputChannels"].size(), 2);
    EXPECT_EQ (full["laneMeters"].size(), 0);

    // The session limits, as the reply format gives them: 32-bit integers, the last 64-bit.
    const std::pair<const char*, juce::int64> limits[] = {
        { "limitTracks", 64 }, { "limitGroups", 32 }, { "limitReturns", 8 }, { "limitClips", 4096 },
        { "limitAutomationLanes", 256 }, { "limitSendsPerEntity", 8 }, { "limitTotalSends", 512 },
        { "limitChannels", 16 }, { "limitDevicesPerChain", 16 }, { "limitMidiEvents", 1000000 },
    };
    for (const auto& [key, value] : limits)
    {
        // The value check below casts, so a reply of 64.0 would pass it; testing the type first
        // catches a limit sent as a floating-point number.
        EXPECT_TRUE (full[key].isInt() || full[key].isInt64()) << key;
        EXPECT_EQ ((juce::int64) full[key], value) << key;
    }
}

TEST_F (LiveHost, TransportClampsAndSnaps)
{
    // With no session applied there is nothing to play. The refusal must still echo the requestId,
    // so that a client can match errors to its requests.
    const auto play = send (R"({"cmd":"play","requestId":3})");
    EXPECT_FALSE ((bool) play["ok"]);
    EXPECT_EQ (play["error"].toString(), "play: nothing to play");
    EXPECT_EQ ((int) play["requestId"], 3);

    struct Case { std::string request; const char* key; double want; };
    // The rows run in order on one host. Out-of-range values are accepted and adjusted: numerator
    // 0 becomes 1 and 20 becomes 16, while denominators 3 and 12 drop to the powers of two 2 and
    // 8. Requests appear twice where both numbers are checked, as a row reads one key.
    const Case cases[] {
        { R"({"cmd":"seek","beats":100})", "beats", 16.0 },
        { R"({"cmd":"seek","beats":-3})", "beats", 0.0 },
        { R"({"cmd":"seek","beats":5.5})", "beats", 5.5 },
        { R"({"cmd":"set_bpm"})", "bpm", 40.0 },
        { R"({"cmd":"set_bpm","bpm":1000})", "bpm", 300.0 },
        { R"({"cmd":"set_bpm","bpm":128.5})", "bpm", 128.5 },
        { R"({"cmd":"set_time_sig","num":0,"den":3})", "timeSigNum", 1 },
        { R"({"cmd":"set_time_sig","num":0,"den":3})", "timeSigDen", 2 },
        { R"({"cmd":"set_time_sig","num":20,"den":12})", "timeSigNum", 16 },
        { R"({"cmd":"set_time_sig","num":20,"den":12})", "timeSigDen", 8 },
        { R"({"cmd":"set_time_sig","num":7,"den":2000000000})", "timeSigDen", 4 },
        { R"({"cmd":"set_time_sig","num":7,"den":-5})", "timeSigDen", 1 },
        { R"({"cmd":"set_time_sig","timeSigNum":5,"timeSigDen":1000})", "timeSigDen", 16 },
        { R"({"cmd":"set_loop","loop":false})", "looping", 0 },
        { R"({"cmd":"set_loop","loop":true})", "looping", 1 },
    };
    for (const auto& c : cases)
    {
        const auto reply = send (c.request);
        EXPECT_TRUE ((bool) reply["ok"]) << c.request;
        // Reads the result back through a separate status_lite, so the state itself is tested and
        // not just the reply. The boolean looping converts to 0 or 1 for the comparison.
        EXPECT_DOUBLE_EQ ((double) lite()[c.key], c.want) << c.request;
    }
}

TEST_F (LiveHost, TestToneMovesTheMetersAndTheyFallBack)
{
    send (R"({"cmd":"set_gain","gain":0.85})");
    send (R"({"cmd":"set_test_tone","enabled":true,"volumeDb":-6,"frequencyHz":1000})");
    // A 1 kHz sine of amplitude a on both sides reads 20 log10(a) LUFS: the K-weighting's +0.691 dB
    // at 1 kHz cancels the loudness offset.
    const double a = std::pow (10.0, -6.0 / 20.0) * 0.85;

    // The short-term loudness needs 3 s of audio, not of wall-clock time: on a loaded machine the audio thread
    // falls behind the clock. Wait at least that long, then until the loudness has settled (or a generous deadline).
    auto on = liteAfter (std::chrono::milliseconds (3400), true);
    // Running into the deadline isn't an error here; the loop just ends and the checks below
    // report the values it last saw.
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
         std::abs ((double) on["lufsS"] - 20.0 * std::log10 (a)) > 0.1 && std::chrono::steady_clock::now() < deadline;)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
        on = lite (true);
    }
    for (const char* key : { "meterL", "meterR", "truePeakL", "truePeakR" })
        EXPECT_NEAR ((double) on[key], a, a * 0.01) << key;
    // A sine's RMS is its peak over the square root of 2, here 0.301. The tolerance is 1% of the
    // peak, about 0.0043.
    for (const char* key : { "rmsL", "rmsR" })
        EXPECT_NEAR ((double) on[key], a / std::sqrt (2.0), a * 0.01) << key;
    EXPECT_NEAR ((double) on["truePeakDb"], 20.0 * std::log10 (a), 0.1);
    EXPECT_NEAR ((double) on["lufsS"], 20.0 * std::log10 (a), 0.1);
    EXPECT_FALSE ((bool) on["clipped"]);

    const auto* scope = on["scopeSamples"].getArray();
    ASSERT_NE (scope, nullptr);
    EXPECT_EQ (scope->size(), 128);
    double largest = 0.0;
    for (const auto& s : *scope)
        largest = std::max (largest, std::abs ((double) s));
    // The samples must stay under the tone's amplitude, with a sliver for rounding, yet reach half
    // of it. The lower bound is loose because samples need not land on a crest, but it rules out a
    // silent scope.
    EXPECT_LE (largest, a * 1.001);
    EXPECT_GT (largest, a * 0.5);
    EXPECT_EQ (on["scopeSource"].toString(), "host_output");

    send (R"({"cmd":"set_test_tone","enabled":false})");
    // The first idle block clears every meter at once; a loaded machine may take a while to run it.
    auto off = liteAfter (std::chrono::milliseconds (200));
    // Watching meterL alone is enough, since one idle block clears the meters together.
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
         (double) off["meterL"] != 0.0 && std::chrono::steady_clock::now() < deadline;)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
        off = lite();
    }
    // Exact zeros, not near ones: the meters are cleared, not left to decay. The two decibel
    // readings below rest at their floors instead.
    for (const char* key : { "meterL", "meterR", "truePeakL", "truePeakR", "rmsL", "rmsR" })
        EXPECT_EQ ((double) off[key], 0.0) << key;
    EXPECT_EQ ((double) off["lufsS"], -70.0);
    EXPECT_EQ ((double) off["truePeakDb"], -100.0);
}

TEST_F (LiveHost, FlushTelemetryAppendsOneRecordEachTime)
{
    send (R"({"cmd":"set_test_tone","enabled":true,"volumeDb":-12,"frequencyHz":440})");
    ASSERT_TRUE (waitUntil ([this] { return (double) lite()["meterL"] > 0.0; }));
    send (R"({"cmd":"set_test_tone","enabled":false})");
    // Idle once the meters read silence (the first idle block clears them): the scope keeps the last tone samples.
    ASSERT_TRUE (waitUntil ([this] { return (double) lite()["meterL"] == 0.0; }));
    // Taken before flushing and only once idle, because the records are compared with this copy
    // sample by sample; blocks still running would move the scope on in between.
    const auto idle = lite (true);

    const auto file = telemetryDir.getChildFile ("orvantix-host-telemetry.bin");
    // Sizes are measured from whatever is already there, so the test relies on appending and not
    // on an empty file.
    const auto before = file.existsAsFile() ? file.getSize() : 0;
    EXPECT_TRUE ((bool) send (R"({"cmd":"flush_telemetry"})")["ok"]);
    EXPECT_TRUE ((bool) send (R"({"cmd":"flush_telemetry"})")["ok"]);

    juce::MemoryBlock data;
    ASSERT_TRUE (file.loadFileAsData (data));
    // A record is four floats (16 bytes), two 32-bit integers (8) and 128 float samples (512), 536
    // bytes in all.
    ASSERT_EQ ((juce::int64) data.getSize(), before + 2 * 536);

    const auto* scope = idle["scopeSamples"].getArray();
    ASSERT_NE (scope, nullptr);
    // Both records must match the same snapshot, as nothing ran between the two flushes.
    for (size_t base : { (size_t) before, (size_t) before + 536 })
    {
        for (size_t at : { 0, 4, 8, 12 })
            EXPECT_EQ (floatAt (data, base + at), 0.0f);
        std::int32_t lanes = -1, samples = -1;
        std::memcpy (&lanes, static_cast<const char*> (data.getData()) + base + 16, 4);
        std::memcpy (&samples, static_cast<const char*> (data.getData()) + base + 20, 4);
        EXPECT_EQ (lanes, 0);
        EXPECT_EQ (samples, 128);
        // Sample i sits at offset 24 + 4i, so the last one, i = 127, starts at 532 and ends the
        // record at 536. The JSON number is narrowed back to float for an exact comparison.
        for (int i = 0; i < 128; ++i)
            EXPECT_EQ (floatAt (data, base + 24 + 4 * (size_t) i), (float) (double) (*scope)[i]) << i;
    }
}

TEST_F (LiveHost, FlushTelemetryFailsWhenTheRecordIsNotWritten)
{
    const auto file = telemetryDir.getChildFile ("orvantix-host-telemetry.bin");
    // A normal flush first creates the folder and the file, so there is something real for each
    // link to replace.
    EXPECT_EQ (send (R"({"cmd":"flush_telemetry"})")["ok"], juce::var (true));
    EXPECT_EQ (file.getSize(), 536);

    // A link planted where the file or the folder should be is never written through.
    TempFolder elsewhere;
    const auto target = elsewhere.dir.getChildFile ("target.bin");
    ASSERT_TRUE (target.replaceWithText ("keep"));
    const auto refusal = "flush_telemetry: could not write " + file.getFullPathName();
    struct Plant { juce::File link; juce::File pointsAt; };
    // The first link stands in for the file itself, the second for its whole folder; the refusal
    // names the same path in both cases.
    const Plant plants[] = { { file, target }, { telemetryDir, elsewhere.dir } };
    for (const auto& plant : plants)
    {
        // The real file or folder has to go first to free the name for the link.
        ASSERT_TRUE (plant.link.deleteRecursively());
        ASSERT_TRUE (plant.pointsAt.createSymbolicLink (plant.link, true));
        const auto reply = send (R"({"cmd":"flush_telemetry","requestId":7})");
        EXPECT_EQ (juce::JSON::toString (reply, true),
                   "{\"ok\": false, \"error\": \"" + refusal + "\", \"requestId\": 7}");
        // This catches writing through the file link, and the next check catches creating the file
        // inside the linked folder.
        EXPECT_EQ (target.loadFileAsString(), "keep");
        EXPECT_FALSE (elsewhere.dir.getChildFile ("orvantix-host-telemetry.bin").exists());
        // Removes the link and not what it points at, so the second round, and the flush after the
        // loop, start with that name free.
        plant.link.deleteFile();
    }

    // The folder is made again when it is missing.
    EXPECT_EQ (send (R"({"cmd":"flush_telemetry"})")["ok"], juce::var (true));
    EXPECT_EQ (file.getSize(), 536);
}

TEST_F (LiveHost, FullRingsAreCountedAndRefused)
{
    for (int burst = 0; burst < 2; ++burst)
        for (int i = 0; i < 64; ++i)
            ASSERT_TRUE ((bool) send (R"({"cmd":"note_on","note":60,"velocity":0.5})")["ok"]);
    // The ring holds 127 commands, so of the 128 sent one is dropped. Its note_on was still
    // answered with ok, and only this counter shows the loss. The figure holds only while no block
    // drains the ring between the sends.
    EXPECT_EQ ((juce::int64) send (R"({"cmd":"status"})")["midiFifoOverflows"], 1);

    for (int i = 1; i <= 512; ++i)
    {
        const auto reply = send (R"({"cmd":"queue_param","id":"gain","value":0.5})");
        // The parameter ring takes 511 entries and refuses the 512th. Unlike note_on, the refusal
        // shows in the reply, with a code that a client can test.
        if (i < 512)
        {
            ASSERT_TRUE ((bool) reply["ok"]) << i;
            continue;
        }
        EXPECT_FALSE ((bool) reply["ok"]);
        EXPECT_EQ (reply["error"].toString(), "overload");
        EXPECT_EQ (reply["code"].toString(), "param_fifo_full");
    }
    EXPECT_EQ ((juce::int64) send (R"({"cmd":"status"})")["paramFifoOverflows"], 1);
}

TEST_F (LiveHost, AnAppliedSessionPlaysAndStopsAtItsEnd)
{
    // Even a session without tracks makes play acceptable, where a host with none refuses it.
    ASSERT_TRUE ((bool) send (R"({"cmd":"set_session","session":{"version":2,"revision":3,"tracks":[]}})")["ok"]);
    EXPECT_EQ ((juce::int64) lite()["sessionRevision"], 3);
    // Blocks without content, device or tone are idle and leave the transport where it is;
    // a quiet tone keeps them running.
    send (R"({"cmd":"set_test_tone","enabled":true,"volumeDb":-60})");

    ASSERT_TRUE ((bool) send (R"({"cmd":"play"})")["ok"]);
    juce::var running;
    // The assignment inside the condition keeps the very reply that met it, so playing is checked
    // on the same snapshot as beats.
    EXPECT_TRUE (waitUntil ([&] { return (double) (running = lite())["beats"] > 0.0; }));
    EXPECT_TRUE ((bool) running["playing"]);

    EXPECT_TRUE ((bool) send (R"({"cmd":"stop"})")["ok"]);
    const double stoppedAt = (double) lite()["beats"];
    EXPECT_FALSE ((bool) liteAfter (std::chrono::milliseconds (100))["playing"]);
    // The tone is still on, so blocks keep running: the position holds because of the stop and not
    // because the engine went idle.
    EXPECT_EQ ((double) lite()["beats"], stoppedAt);

    // Not looping: the transport parks at the arrangement end, and play starts again from 0.
    send (R"({"cmd":"set_loop","loop":false})");
    const double end = std::max ((double) lite()["loopBeats"], 1.0);
    // Starts 0.05 beats short of the end; at the 300 BPM set next, that is 10 ms of playing.
    send (R"({"cmd":"seek","beats":)" + std::to_string (end - 0.05) + "}");
    send (R"({"cmd":"set_bpm","bpm":300})");
    ASSERT_TRUE ((bool) send (R"({"cmd":"play"})")["ok"]);
    juce::var parked;
    EXPECT_TRUE (waitUntil ([&] { return ! (bool) (parked = lite())["playing"]; }));
    // Must equal the end exactly, although the end can fall in the middle of a block.
    EXPECT_EQ ((double) parked["beats"], end);

    ASSERT_TRUE ((bool) send (R"({"cmd":"play"})")["ok"]);
    EXPECT_LT ((double) lite()["beats"], end);
}
