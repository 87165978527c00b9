// orvantix-host against a real JACK server (the dummy backend, no hardware), started by the test.
#include "support/HostProcess.h"
#include "support/JackAudioRecorder.h"
#include "support/JackServer.h"

#include <gtest/gtest.h>
#include <csignal>
#include <unistd.h>

using namespace orvantix::test;

TEST (JackEndToEnd, HostOpensSixteenOutputsOnARunningServer)
{
    if (! JackServer::toolsAvailable())
        ORVANTIX_SKIP_WITHOUT ("jackd");

    const auto serverName = "orvantix-test-" + juce::String (::getpid());
    JackServer server;
    ASSERT_TRUE (server.start (serverName)) << "the JACK server did not answer";

    TempFolder tmp;
    HostProcess host;
    const int port = server.startHost (host, tmp.dir);
    ASSERT_GT (port, 0);

    juce::StringArray ours;
    waitUntil ([&] {
        ours.clear();
        for (const auto& line : juce::StringArray::fromLines (server.listPorts()))
            if (line.startsWith ("orvantix-host:"))
                ours.add (line.trim());
        return ours.size() >= 16;
    });
    EXPECT_EQ (ours.size(), 16) << ours.joinIntoString (", ");
    EXPECT_TRUE (ours.contains ("orvantix-host:out_1"));
    EXPECT_TRUE (ours.contains ("orvantix-host:out_16"));
    EXPECT_FALSE (ours.joinIntoString (" ").contains (":in_"));   // no inputs are opened at start

    // The callback runs on the server's clock: the test tone reaches the meters.
    LineClient client;
    ASSERT_TRUE (client.connect (port));
    const auto status = client.request (R"({"cmd":"status"})");
    ASSERT_EQ (status["ok"], juce::var (true)) << juce::JSON::toString (status);
    EXPECT_EQ (status["driverType"].toString(), "JACK");
    ASSERT_EQ (client.request (R"({"cmd":"set_test_tone","enabled":true})")["ok"], juce::var (true));
    juce::var lite;
    EXPECT_TRUE (waitUntil ([&] {
        lite = client.request (R"({"cmd":"status_lite"})");
        return (double) lite.getProperty ("meterL", 0.0) > 0.001;
    })) << juce::JSON::toString (lite);
    EXPECT_EQ (lite["ok"], juce::var (true));

    // What the server carries from the program's outputs is the tone itself: -36 dB through the master gain (0.85),
    // 440 Hz, on both sides.
    JackAudioRecorder recorder;
    ASSERT_TRUE (recorder.open (serverName, 2.0));
    ASSERT_TRUE (recorder.connectInput (0, "orvantix-host:out_1"));
    ASSERT_TRUE (recorder.connectInput (1, "orvantix-host:out_2"));
    ASSERT_TRUE (waitUntil ([&] { return recorder.inputConnected (0) && recorder.inputConnected (1); }));
    recorder.start();
    ASSERT_TRUE (recorder.waitForFrames (recorder.sampleRate(), 20000));
    recorder.stop();
    for (int ch = 0; ch < 2; ++ch)
    {
        const auto audio = recorder.channel (ch);
        // The tail of the second: the first cycles after a connection may still be silent.
        const size_t from = audio.size() / 2;
        float peak = 0.0f;
        int upwardCrossings = 0;
        for (size_t i = from; i < audio.size(); ++i)
        {
            peak = std::max (peak, std::abs (audio[i]));
            upwardCrossings += (audio[i - 1] < 0.0f && audio[i] >= 0.0f) ? 1 : 0;
        }
        EXPECT_NEAR (peak, 0.0158f * 0.85f, 0.0005f) << "channel " << ch;
        const double seconds = (double) (audio.size() - from) / recorder.sampleRate();
        EXPECT_NEAR (upwardCrossings / seconds, 440.0, 4.0) << "channel " << ch;
    }

    host.sendSignal (SIGTERM);
    EXPECT_EQ (host.waitForExit(), 0);
}
