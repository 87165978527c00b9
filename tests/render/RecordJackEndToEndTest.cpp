// A take over TCP through a JACK server of the test's own: a test client of libjack plays a known signal
// into the program's first two inputs, and the take is read back with sox and checked frame by frame.
#include "support/ExternalTools.h"
#include "support/HostProcess.h"
#include "support/JackServer.h"

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <chrono>
#include <cmath>
#include <thread>
#include <unistd.h>

using namespace orvantix::test;

namespace
{
constexpr int counterBits = 20;
constexpr double counterSpan = (double) (1 << counterBits);

// Plays, on out_1, the server's frame time t of each frame as (t mod 2^20) / 2^20 (exact in a float) and its
// negation on out_2: every recorded sample tells which frame it was, so a gap, a repeat or a shifted start
// shows in the file. A cycle in which this client is not run on time spoils that cycle only.
class CounterFeeder
{
public:
    bool open (const juce::String& serverName)
    {
        jack_status_t status {};
        client = jack_client_open ("orvtest", (jack_options_t) (JackNoStartServer | JackServerName), &status, serverName.toRawUTF8());
        if (client == nullptr)
            return false;
        left = jack_port_register (client, "out_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        right = jack_port_register (client, "out_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback (client, &CounterFeeder::process, this);
        jack_set_xrun_callback (client, [] (void* arg) { ++static_cast<CounterFeeder*> (arg)->xruns; return 0; }, this);
        jack_on_shutdown (client, [] (void* arg) { static_cast<CounterFeeder*> (arg)->serverGone.store (true); }, this);
        return left != nullptr && right != nullptr && jack_activate (client) == 0;
    }

    ~CounterFeeder()
    {
        // A client whose server went away is left as it is: libjack crashes deactivating it.
        if (client != nullptr && ! serverGone.load())
        {
            jack_deactivate (client);
            jack_client_close (client);
        }
    }

    bool connectTo (const char* hostLeft, const char* hostRight)
    {
        return jack_connect (client, "orvtest:out_1", hostLeft) == 0 && jack_connect (client, "orvtest:out_2", hostRight) == 0;
    }

    // The latency JACK itself gives a port of the program: capture latency for an input, playback latency
    // for an output (the largest of the range).
    int portLatency (const char* portName, bool input) const
    {
        auto* port = jack_port_by_name (client, portName);
        if (port == nullptr)
            return -1;
        jack_latency_range_t range {};
        jack_port_get_latency_range (port, input ? JackCaptureLatency : JackPlaybackLatency, &range);
        return (int) range.max;
    }

    std::atomic<int> periodFrames { 0 };
    // Where in the frame time the server's cycles start (the frame time modulo the period).
    std::atomic<int> cyclePhase { 0 };
    // Cycles the server reported late: a cycle it gave up on reaches no client on time, so what the program
    // received then is not the signal.
    std::atomic<int> xruns { 0 };
    // The server this client was on stopped.
    std::atomic<bool> serverGone { false };

private:
    static int process (jack_nframes_t n, void* arg)
    {
        auto& self = *static_cast<CounterFeeder*> (arg);
        auto* l = static_cast<float*> (jack_port_get_buffer (self.left, n));
        auto* r = static_cast<float*> (jack_port_get_buffer (self.right, n));
        const jack_nframes_t start = jack_last_frame_time (self.client);
        for (jack_nframes_t i = 0; i < n; ++i)
        {
            const float v = (float) ((start + i) & ((1u << counterBits) - 1)) / (float) counterSpan;
            l[i] = v;
            r[i] = -v;
        }
        self.periodFrames.store ((int) n);
        self.cyclePhase.store ((int) (start % n));
        return 0;
    }

    jack_client_t* client = nullptr;
    jack_port_t* left = nullptr;
    jack_port_t* right = nullptr;
};

// The program a take over JACK needs and this machine lacks (a JACK server, sox to read the take), or none.
const char* missingForJackTakes()
{
    if (! JackServer::toolsAvailable())
        return "jackd";
    return findProgram ("sox") == juce::File() ? "sox" : nullptr;
}

long frameOf (float sample) { return std::lround ((double) sample * counterSpan); }

// The periods of a take of the counter signal in which a frame does not follow the one before it (or the right side
// is not the left negated): a gap, a repeat or a shifted stretch shows there.
std::set<juce::int64> brokenPeriodsOf (const std::vector<float>& samples, int period)
{
    const long span = 1L << counterBits;
    std::set<juce::int64> broken;
    const auto frames = (juce::int64) samples.size() / 2;
    for (juce::int64 i = 0; i < frames; ++i)
    {
        const long value = frameOf (samples[(size_t) (2 * i)]);
        const bool follows = i == 0 || value == (frameOf (samples[(size_t) (2 * i - 2)]) + 1) % span;
        if (! follows || frameOf (-samples[(size_t) (2 * i + 1)]) != value)
            broken.insert (i / period);
    }
    return broken;
}

// The program on a JACK server of the test's own, armed, with the counter feeder playing into its first two inputs.
struct JackTakeRig
{
    bool start (const juce::String& purpose)
    {
        // A name of its own for every rig, also when a test is repeated in one process.
        static std::atomic<int> rigs { 0 };
        serverName = uniqueJackServerName ((purpose + juce::String (++rigs)).toRawUTF8());
        if (! server.start (serverName, 16) || ! feeder.open (serverName))
            return false;
        host.port = server.startHost (host.process, tmp.dir);
        if (host.port <= 0)
            return false;
        juce::var status;
        for (int i = 0; i < 20 && ! (bool) status["ok"]; ++i)
            status = host.send (R"({"cmd":"status"})");
        if (status["driverType"].toString() != "JACK" || ! (bool) host.send (R"({"cmd":"set_input_armed","armed":true})")["ok"])
            return false;
        return feeder.connectTo ("orvantix-host:in_1", "orvantix-host:in_2") && heard();
    }

    bool heard()
    {
        return waitUntil ([this] { return (double) host.send (R"({"cmd":"status_lite"})")["inputMeterL"] > 0.0; },
                          std::chrono::seconds (8));
    }

    // Keeps the connection busy (the server closes a silent one) while the program runs for this long.
    void runFor (std::chrono::milliseconds span)
    {
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until)
        {
            host.send (R"({"cmd":"status_lite"})");
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
        }
    }

    // Runs as runFor does until the program has taken `seconds` of audio from the server (counted in its blocks): a
    // take started before then holds that much however late the server's cycles came. False when it did not get
    // there within `limit`.
    bool runForAudio (double seconds, std::chrono::seconds limit)
    {
        const auto first = host.send (R"({"cmd":"status"})");
        const auto start = (juce::int64) first["callbackTiming"]["blocks"];
        const auto blocks = (juce::int64) std::ceil (seconds * (double) first["sampleRate"] / (double) (int) first["blockSize"]);
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until)
        {
            if ((juce::int64) host.send (R"({"cmd":"status"})")["callbackTiming"]["blocks"] - start >= blocks)
                return true;
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
        }
        return false;
    }

    juce::var startTake (const juce::File& file)
    {
        host.send (R"({"cmd":"stop"})");
        host.send (R"({"cmd":"seek","beats":8})");   // from beat 8: nothing of the take falls before beat 0
        return host.send ("{\"cmd\":\"record_start\",\"bitDepth\":32,\"path\":" + juce::JSON::toString (file.getFullPathName()).toStdString() + "}");
    }

    juce::String serverName;
    JackServer server;
    CounterFeeder feeder;
    TempFolder tmp;
    RunningHost host;
};
} // namespace

TEST (RecordJack, ATakeOfAKnownSignalHasItsFramesInOrderAfterTheLatencyCut)
{
    if (const auto* missing = missingForJackTakes())
        ORVANTIX_SKIP_WITHOUT (missing);

    const auto serverName = "orvantix-rec-" + juce::String (::getpid());
    JackServer server;
    ASSERT_TRUE (server.start (serverName, 16)) << "the JACK server did not answer";
    CounterFeeder feeder;
    ASSERT_TRUE (feeder.open (serverName));

    TempFolder tmp;
    HostProcess host;
    const int port = server.startHost (host, tmp.dir);
    ASSERT_GT (port, 0);
    LineClient client;
    ASSERT_TRUE (client.connect (port));
    auto send = [&client] (const std::string& line) { return client.request (line, std::chrono::seconds (60)); };

    // The device opens on the message thread after the ready banner; on a busy machine that can outlast a
    // status request's wait.
    juce::var status;
    for (int i = 0; i < 20 && ! (bool) status["ok"]; ++i)
        status = send (R"({"cmd":"status"})");
    ASSERT_EQ (status["driverType"].toString(), "JACK") << juce::JSON::toString (status) << "\n" << host.stderrText();

    // Arming opens the inputs; then the feeder is connected and heard on the input meters.
    ASSERT_TRUE ((bool) send (R"({"cmd":"set_input_armed","armed":true})")["ok"]);
    ASSERT_TRUE (feeder.connectTo ("orvantix-host:in_1", "orvantix-host:in_2"));
    bool heard = false;
    for (int i = 0; i < 400 && ! heard; ++i, std::this_thread::sleep_for (std::chrono::milliseconds (10)))
        heard = (double) send (R"({"cmd":"status_lite"})")["inputMeterL"] > 0.0;
    ASSERT_TRUE (heard) << "the program's input never carried the test signal";

    const int period = feeder.periodFrames.load();
    ASSERT_EQ (period, 512);
    const int deviceLatency = feeder.portLatency ("orvantix-host:in_1", true) + feeder.portLatency ("orvantix-host:out_1", false);
    status = send (R"({"cmd":"status"})");
    EXPECT_NEAR (((double) status["inputLatencyMs"] + (double) status["outputLatencyMs"]) * 48.0, deviceLatency, 1e-6);

    // 1 ms of driver error (48 frames) on top of the device's latency; the take starts at beat 0.
    ASSERT_TRUE ((bool) send (R"({"cmd":"set_driver_error_compensation","ms":1})")["ok"]);
    const auto takeFile = tmp.dir.getChildFile ("jack take.wav");
    const int cut = deviceLatency + 48;

    struct Take { double seekBeat; int expectCut; };
    for (const auto& t : { Take { 0.0, cut }, Take { 8.0, 0 } })
    {
        SCOPED_TRACE (t.seekBeat);
        // A cycle the server ran late reaches no client on time, so the program records whatever its input
        // held then. Such a take is repeated a few times; the last one is judged with those cycles allowed for.
        juce::var r;
        int lateCycles = 0;
        double elapsed = 0.0;
        for (int attempt = 0; attempt < 3 && (attempt == 0 || lateCycles > 0); ++attempt)
        {
            // Reading a take back takes longer than the server keeps a silent connection: start afresh.
            client.close();
            ASSERT_TRUE (client.connect (port));
            ASSERT_TRUE ((bool) send (R"({"cmd":"stop"})")["ok"]);
            ASSERT_TRUE ((bool) send ("{\"cmd\":\"seek\",\"beats\":" + std::to_string (t.seekBeat) + "}")["ok"]);
            const int xrunsBefore = feeder.xruns.load();
            const auto started = std::chrono::steady_clock::now();
            r = send (R"({"cmd":"record_start","bitDepth":32,"path":")" + takeFile.getFullPathName().toStdString() + "\"}");
            ASSERT_TRUE ((bool) r["ok"]) << juce::JSON::toString (r);
            // The server closes a connection left silent for half a second: keep asking while the take runs.
            while (std::chrono::steady_clock::now() - started < std::chrono::milliseconds (600))
            {
                ASSERT_TRUE ((bool) send (R"({"cmd":"status_lite"})")["recording"]);
                std::this_thread::sleep_for (std::chrono::milliseconds (50));
            }
            r = send (R"({"cmd":"record_stop"})");
            elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
            ASSERT_TRUE ((bool) r["ok"]) << juce::JSON::toString (r);
            lateCycles = feeder.xruns.load() - xrunsBefore;
        }

        const auto frames = (juce::int64) r["frames"];
        EXPECT_TRUE ((bool) r["latencyCompensated"]);
        EXPECT_NEAR ((double) r["latencyCompensationMs"], cut / 48.0, 1e-9);
        EXPECT_EQ ((double) r["rawStartBeat"], t.seekBeat);
        EXPECT_NEAR ((double) r["startBeat"], t.expectCut > 0 ? 0.0 : t.seekBeat - 2.0 * cut / 48000.0, 1e-9);
        // Whole periods went in; what lies before beat 0 was cut; no more than the time allowed.
        EXPECT_EQ ((frames + t.expectCut) % period, 0);
        EXPECT_GE (frames, 8 * period);
        EXPECT_LE ((double) (frames + t.expectCut), elapsed * 48000.0 + 2 * period);

        EXPECT_EQ (soxi (takeFile, "-s"), juce::String (frames));
        EXPECT_EQ (soxi (takeFile, "-c"), "2");
        EXPECT_EQ (soxi (takeFile, "-r"), "48000");
        EXPECT_EQ (soxi (takeFile, "-e"), "Floating Point PCM");
        const auto samples = soxSamples (takeFile);
        ASSERT_EQ ((juce::int64) samples.size(), 2 * frames);

        // The take starts at a cycle start moved on by exactly the cut: what most frames agree on, so a spoiled
        // cycle at the very start cannot hide a shifted take.
        const long span = 1L << counterBits;
        std::map<long, juce::int64> votes;
        for (juce::int64 i = 0; i < frames; ++i)
            ++votes[(frameOf (samples[(size_t) (2 * i)]) - (long) i % span + span) % span];
        const long first = std::max_element (votes.begin(), votes.end(), [] (auto& a, auto& b) { return a.second < b.second; })->first;
        EXPECT_EQ (((first - feeder.cyclePhase.load() - t.expectCut) % period + period) % period, 0) << "first frame " << first;
        // Then each frame follows the one before it, both sides alike. Each late cycle may break that at the
        // cycle it hit and the next; without one nothing may.
        std::set<juce::int64> brokenPeriods;
        for (juce::int64 i = 0; i < frames; ++i)
        {
            const long value = frameOf (samples[(size_t) (2 * i)]);
            const bool follows = i == 0 || value == (frameOf (samples[(size_t) (2 * i - 2)]) + 1) % span;
            if (! follows || frameOf (-samples[(size_t) (2 * i + 1)]) != value)
                brokenPeriods.insert ((i + t.expectCut) / period);
        }
        EXPECT_LE ((int) brokenPeriods.size(), 2 * lateCycles) << lateCycles << " late cycles";
    }

    host.sendSignal (SIGTERM);
    EXPECT_EQ (host.waitForExit(), 0);
}

// A process killed ten seconds into a take leaves the take readable up to about its last second, and the next take to
// the same path first moves it to a file of its own, whole to the moment of the kill.
TEST (RecordJack, AKilledTakeIsReadableToItsLastSecondAndTheNextTakeKeepsIt)
{
    if (const auto* missing = missingForJackTakes())
        ORVANTIX_SKIP_WITHOUT (missing);
    JackTakeRig rig;
    ASSERT_TRUE (rig.start ("kill")) << rig.host.process.stderrText();
    const auto take = rig.tmp.dir.getChildFile ("kill take.wav");
    const int xrunsBefore = rig.feeder.xruns.load();
    const auto r = rig.startTake (take);
    ASSERT_TRUE ((bool) r["ok"]) << juce::JSON::toString (r);
    // Ten seconds of the take's audio, then the kill.
    ASSERT_TRUE (rig.runForAudio (10.0, std::chrono::seconds (30))) << juce::JSON::toString (rig.host.send (R"({"cmd":"status"})"));
    rig.host.process.sendSignal (SIGKILL);
    rig.host.process.waitForExit();
    const int lateCycles = rig.feeder.xruns.load() - xrunsBefore;

    const auto growing = rig.tmp.dir.getChildFile ("kill take.recording.wav");
    ASSERT_TRUE (growing.existsAsFile());
    EXPECT_FALSE (take.exists());
    const auto claimed = soxi (growing, "-s").getLargeIntValue();
    EXPECT_GE (claimed, 9 * 48000) << "readable to within about a second of the kill; the file holds "
                                    << (growing.getSize() - 94) / 8 << " frames, " << lateCycles << " late cycles";
    EXPECT_EQ (soxi (growing, "-e"), "Floating Point PCM");
    auto samples = soxSamples (growing);
    ASSERT_EQ ((juce::int64) samples.size(), 2 * claimed);
    EXPECT_LE ((int) brokenPeriodsOf (samples, 512).size(), 2 * lateCycles) << lateCycles << " late cycles";

    // The next program's take to the same path: the killed take is recovered first, whole, into a file of its own.
    RunningHost next;
    next.port = rig.server.startHost (next.process, rig.tmp.dir);
    ASSERT_GT (next.port, 0);
    ASSERT_TRUE ((bool) next.statusAfterStartUp()["ok"]);
    const auto second = next.send ("{\"cmd\":\"record_start\",\"path\":" + juce::JSON::toString (take.getFullPathName()).toStdString() + "}");
    ASSERT_TRUE ((bool) second["ok"]) << juce::JSON::toString (second);
    const auto recovered = rig.tmp.dir.getChildFile ("kill take.recovered.wav");
    EXPECT_EQ (second["recoveredTake"].toString(), recovered.getFullPathName());
    const auto recoveredFrames = soxi (recovered, "-s").getLargeIntValue();
    EXPECT_GE (recoveredFrames, claimed);
    EXPECT_LE (recoveredFrames, (juce::int64) (10.6 * 48000)) << "no more than was recorded";
    samples = soxSamples (recovered);
    ASSERT_EQ ((juce::int64) samples.size(), 2 * recoveredFrames);
    EXPECT_LE ((int) brokenPeriodsOf (samples, 512).size(), 2 * lateCycles) << lateCycles << " late cycles";

    ASSERT_TRUE (waitUntil ([&] { return (double) next.send (R"({"cmd":"status_lite"})")["beats"] > 1.0; }))
        << juce::JSON::toString (next.send (R"({"cmd":"status"})")) << next.process.stderrText();
    const auto stopped = next.send (R"({"cmd":"record_stop"})");
    ASSERT_TRUE ((bool) stopped["ok"]) << juce::JSON::toString (stopped) << next.process.stderrText();
    EXPECT_EQ (soxi (take, "-s"), stopped["frames"].toString());
    EXPECT_EQ (soxi (recovered, "-s").getLargeIntValue(), recoveredFrames) << "the recovered take stays as it was";
    next.process.sendSignal (SIGTERM);
    EXPECT_EQ (next.process.waitForExit(), 0);
}

// The server stopping in the middle of a take: every frame the program received until then is in the take's file, the
// status and the next record_stop say where it is and that it ended early, and once the server is back the program
// runs its device again, inputs and all.
TEST (RecordJack, AServerThatStopsMidTakeLeavesEveryFrameAndTheDeviceOpensAgain)
{
    if (const auto* missing = missingForJackTakes())
        ORVANTIX_SKIP_WITHOUT (missing);
    JackTakeRig rig;
    ASSERT_TRUE (rig.start ("gone")) << rig.host.process.stderrText();
    auto& host = rig.host;
    const auto take = rig.tmp.dir.getChildFile ("server take.wav");
    const int xrunsBefore = rig.feeder.xruns.load();
    auto r = rig.startTake (take);
    ASSERT_TRUE ((bool) r["ok"]) << juce::JSON::toString (r);
    rig.runFor (std::chrono::milliseconds (1500));
    rig.server.stop();
    const int lateCycles = rig.feeder.xruns.load() - xrunsBefore;

    juce::var lite;
    ASSERT_TRUE (waitUntil ([&] {
        lite = host.send (R"({"cmd":"status_lite"})");
        return lite["takeEnded"].isObject() && ! lite["takeEnded"].hasProperty ("finishing");
    })) << juce::JSON::toString (lite) << host.process.stderrText();
    EXPECT_FALSE ((bool) lite["recording"]);
    EXPECT_FALSE ((bool) lite["playing"]);
    const auto ended = lite["takeEnded"];
    EXPECT_EQ (ended["reason"].toString(), "Audio device stopped");
    EXPECT_EQ (ended["code"].toString(), "device_stopped");
    EXPECT_EQ (ended["path"].toString(), take.getFullPathName());
    // The transport stood still where the last block left it: the take holds every frame until then.
    const double beats = (double) host.send (R"({"cmd":"status_lite"})")["beats"];

    r = host.send (R"({"cmd":"record_stop"})");
    ASSERT_TRUE ((bool) r["ok"]) << juce::JSON::toString (r) << host.process.stderrText();
    EXPECT_TRUE ((bool) r["endedEarly"]);
    EXPECT_EQ (r["endReason"].toString(), "Audio device stopped");
    EXPECT_EQ (r["path"].toString(), take.getFullPathName());
    const auto frames = (juce::int64) r["frames"];
    EXPECT_EQ (frames, (juce::int64) ended["frames"]);
    const auto played = (juce::int64) std::llround ((beats - 8.0) / 2.0 * 48000.0);
    EXPECT_GE (frames, played) << "every frame the transport played";
    EXPECT_LE (frames, played + 2 * 512);
    EXPECT_GE (frames, 48000);
    EXPECT_EQ (soxi (take, "-s"), juce::String (frames));
    const auto samples = soxSamples (take);
    ASSERT_EQ ((juce::int64) samples.size(), 2 * frames);
    EXPECT_LE ((int) brokenPeriodsOf (samples, 512).size(), 2 * lateCycles) << lateCycles << " late cycles";
    EXPECT_TRUE (host.send (R"({"cmd":"status_lite"})")["takeEnded"].isVoid());
    EXPECT_EQ (host.send (R"({"cmd":"record_stop"})")["error"].toString(), "Not recording");

    // The server comes back: the program opens its device again by itself, with its armed input.
    ASSERT_TRUE (rig.server.start (rig.serverName, 16));
    const auto blocksBefore = (juce::int64) host.send (R"({"cmd":"status"})")["callbackTiming"]["blocks"];
    ASSERT_TRUE (waitUntil ([&] {
        return (juce::int64) host.send (R"({"cmd":"status"})")["callbackTiming"]["blocks"] > blocksBefore + 10;
    })) << host.process.stderrText();
    const auto status = host.send (R"({"cmd":"status"})");
    EXPECT_EQ (status["driverType"].toString(), "JACK");
    EXPECT_TRUE ((bool) status["inputOpen"]);
    CounterFeeder again;
    ASSERT_TRUE (again.open (rig.serverName));
    ASSERT_TRUE (again.connectTo ("orvantix-host:in_1", "orvantix-host:in_2"));
    EXPECT_TRUE (rig.heard()) << "the reopened device carries its inputs";
    host.process.sendSignal (SIGTERM);
    EXPECT_EQ (host.process.waitForExit(), 0);
}
