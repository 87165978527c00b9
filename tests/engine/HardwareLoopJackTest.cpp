// Outputs read back through a JACK server of the test's own, whose connections loop the program's outputs to its
// inputs: the hardware insert round trip (an External Audio Effect on a track sends the track to outputs 3 and 4,
// heard at the master only while they are looped back to inputs 1 and 2), and the master's output channels.
#include "support/AudioFileSupport.h"
#include "support/ExternalTools.h"
#include "support/JackServer.h"
#include "support/HostProcess.h"

#include <gtest/gtest.h>
#include <cmath>
#include <unistd.h>

using namespace orvantix::test;

namespace
{
// The fader law of every strip: gain x 0.85 x cos(pan x pi/2) on the left.
double faderLeft (double gain, double pan) { return gain * 0.85 * std::cos (pan * juce::MathConstants<double>::halfPi); }
constexpr double defaultMasterGain = 0.85;
constexpr double engineGain = 0.85; // applied to every output channel, hardware sends included, and to the meters

// Whether `from` lists `to` among its connections in jack_lsp's listing.
bool linked (const JackServer& server, const juce::String& from, const juce::String& to)
{
    bool under = false;
    for (const auto& line : juce::StringArray::fromLines (server.listPorts ({ "-c" })))
    {
        if (! line.startsWithChar (' ') && ! line.startsWithChar ('\t'))
            under = line.trim() == from;
        else if (under && line.trim() == to)
            return true;
    }
    return false;
}

// Connects or disconnects two ports with jack_connect or jack_disconnect, and waits until the listing shows it.
bool jackLink (const JackServer& server, const char* tool, const char* from, const char* to)
{
    runTool ({ "timeout", "-k", "1", "5", tool, "-s", server.name, from, to }, 10000);
    const bool wanted = juce::String (tool) == "jack_connect";
    return waitUntil ([&] { return linked (server, from, to) == wanted; });
}

struct HardwareLoop : ::testing::Test
{
    // The server with 16 capture channels, the program on it with its inputs open, and a full-scale 1 kHz sine.
    void SetUp() override
    {
        if (! JackServer::toolsAvailable() || findProgram ("jack_connect") == juce::File())
            ORVANTIX_SKIP_WITHOUT ("jackd and jack_connect");
        ASSERT_TRUE (server.start (uniqueJackServerName ("loop"), 16)) << "the JACK server did not answer";
        host.port = server.startHost (host.process, tmp.dir);
        ASSERT_GT (host.port, 0);
        ASSERT_EQ (host.statusAfterStartUp()["driverType"].toString(), "JACK");
        ASSERT_TRUE ((bool) host.send (R"({"cmd":"set_input_armed","armed":true})")["ok"]);
        ASSERT_TRUE (waitUntil ([&] { return server.listPorts().contains ("orvantix-host:in_2"); })) << server.listPorts();
        file = tmp.dir.getChildFile ("sine.wav");
        ASSERT_TRUE (writeWav (file, 48000.0, 1, 4 * 48000, [] (int, int64_t k) { return sineAt (1000.0, 48000.0, k, 1.0); }));
    }

    void TearDown() override
    {
        if (host.port > 0)
        {
            host.process.sendSignal (SIGTERM);
            EXPECT_EQ (host.process.waitForExit(), 0);
        }
    }

    // A session of one gain-1 centred track playing the sine over a looped 8 beats.
    void play (const juce::String& trackExtra, const juce::String& masterExtra)
    {
        const juce::String document =
            "{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":true,\"loopStartBeat\":0,\"loopEndBeat\":8,\"arrangementBeats\":8},"
            "\"tracks\":[{\"id\":\"a\",\"mixer\":{\"gain\":1,\"pan\":0.5},\"clips\":[{\"id\":\"c\",\"path\":"
            + juce::JSON::toString (file.getFullPathName()) + ",\"startBeat\":0,\"lengthBeats\":8}]" + trackExtra + "}],"
            "\"master\":{" + masterExtra + "}}";
        auto reply = host.send (("{\"cmd\":\"set_session\",\"session\":" + document + "}").toStdString());
        ASSERT_TRUE ((bool) reply["ok"]) << juce::JSON::toString (reply);
        ASSERT_TRUE ((bool) host.send (R"({"cmd":"play"})")["ok"]);
        ASSERT_TRUE (waitUntil ([&] { return (bool) host.send (R"({"cmd":"status_lite"})")["playing"]; }));
    }

    // Polls one of the status meters until the condition holds or ten seconds pass; the last reading.
    template <typename Condition>
    double meterWhen (const char* key, Condition&& condition)
    {
        double m = -1.0;
        waitUntil ([&] {
            m = (double) host.send (R"({"cmd":"status_lite"})")[key];
            return condition (m);
        });
        return m;
    }

    JackServer server;
    TempFolder tmp;
    RunningHost host;
    juce::File file;
};
} // namespace

TEST_F (HardwareLoop, TheInsertSendComesBackThroughTheLoopAndIsHeardAtTheMaster)
{
    // hwOutStart 2 of 0..31 (normalised 2/31): outputs 3 and 4; hwInStart 0: inputs 1 and 2; fully wet.
    play (",\"devices\":[{\"instanceId\":\"ext\",\"path\":\"builtin:external-audio-effect\",\"params\":{\"hwOutStart\":"
              + juce::String (2.0 / 31.0, 9) + "}}]", {});

    // Nothing is looped back yet: the wet return is silence, and so is the master.
    EXPECT_LT (meterWhen ("meterL", [] (double m) { return m < 1.0e-6; }), 1.0e-6);

    // Looped: the full-scale sine leaves at the engine gain, returns unchanged and passes the track's and the
    // master's faders and the engine gain once more on its way to the meter.
    ASSERT_TRUE (jackLink (server, "jack_connect", "orvantix-host:out_3", "orvantix-host:in_1")) << server.listPorts ({ "-c" });
    ASSERT_TRUE (jackLink (server, "jack_connect", "orvantix-host:out_4", "orvantix-host:in_2"));
    const double expected = engineGain * faderLeft (1.0, 0.5) * faderLeft (defaultMasterGain, 0.5) * engineGain;
    EXPECT_NEAR (meterWhen ("meterL", [&] (double m) { return std::abs (m - expected) < 3.0e-3; }), expected, 3.0e-3);

    // The return comes from the connection alone: cut it and the master falls silent again.
    ASSERT_TRUE (jackLink (server, "jack_disconnect", "orvantix-host:out_3", "orvantix-host:in_1"));
    ASSERT_TRUE (jackLink (server, "jack_disconnect", "orvantix-host:out_4", "orvantix-host:in_2"));
    EXPECT_LT (meterWhen ("meterL", [] (double m) { return m < 1.0e-6; }), 1.0e-6);
}

// The master sent to "extOut" outputs 5 and 6: the sine arrives there, at the level of the fader laws and the engine
// gain, and nothing arrives at outputs 1 and 2.
TEST_F (HardwareLoop, TheMasterPlaysOnTheOutputChannelsTheSessionNames)
{
    play ({}, R"("outputType":"extOut","outputChannel":"5/6")");
    ASSERT_TRUE (jackLink (server, "jack_connect", "orvantix-host:out_5", "orvantix-host:in_1")) << server.listPorts ({ "-c" });
    ASSERT_TRUE (jackLink (server, "jack_connect", "orvantix-host:out_1", "orvantix-host:in_2"));
    const double expected = faderLeft (1.0, 0.5) * faderLeft (defaultMasterGain, 0.5) * engineGain;
    EXPECT_NEAR (meterWhen ("inputMeterL", [&] (double m) { return std::abs (m - expected) < 3.0e-3; }), expected, 3.0e-3);
    EXPECT_LT (meterWhen ("inputMeterR", [] (double m) { return m < 1.0e-6; }), 1.0e-6);

    // Back on the default outputs, the sine moves to output 1 and leaves output 5.
    play ({}, {});
    EXPECT_NEAR (meterWhen ("inputMeterR", [&] (double m) { return std::abs (m - expected) < 3.0e-3; }), expected, 3.0e-3);
    EXPECT_LT (meterWhen ("inputMeterL", [] (double m) { return m < 1.0e-6; }), 1.0e-6);
}
