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
        return left != nullptr && right != nullptr && jack_activate (client) == 0;
    }

    ~CounterFeeder()
    {
        if (client != nullptr)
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

long frameOf (float sample) { return std::lround ((double) sample * counterSpan); }
} // namespace

TEST (RecordJack, ATakeOfAKnownSignalHasItsFramesInOrderAfterTheLatencyCut)
{
    if (! JackServer::toolsAvailable())
        ORVANTIX_SKIP_WITHOUT ("jackd");
    if (findProgram ("sox") == juce::File())
        ORVANTIX_SKIP_WITHOUT ("sox");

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
