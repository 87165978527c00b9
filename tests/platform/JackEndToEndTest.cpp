// orvantix-host against a real JACK server (the dummy backend, no hardware), started by the test.
#include "support/HostProcess.h"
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

    host.sendSignal (SIGTERM);
    EXPECT_EQ (host.waitForExit(), 0);
}
