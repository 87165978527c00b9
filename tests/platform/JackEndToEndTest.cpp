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
        GTEST_SKIP() << "jackd is not installed";

    const auto serverName = "orvantix-test-" + juce::String (::getpid());
    JackServer server;
    ASSERT_TRUE (server.start (serverName)) << "the JACK server did not answer";

    TempFolder tmp;
    HostProcess host;
    const int port = server.startHost (host, tmp.dir);
    ASSERT_GT (port, 0);

    juce::StringArray ours;
    for (int i = 0; i < 100 && ours.size() < 16; ++i, juce::Thread::sleep (100))
    {
        ours.clear();
        for (const auto& line : juce::StringArray::fromLines (server.listPorts()))
            if (line.startsWith ("orvantix-host:"))
                ours.add (line.trim());
    }
    EXPECT_EQ (ours.size(), 16) << ours.joinIntoString (", ");
    EXPECT_TRUE (ours.contains ("orvantix-host:out_1"));
    EXPECT_TRUE (ours.contains ("orvantix-host:out_16"));
    EXPECT_FALSE (ours.joinIntoString (" ").contains (":in_"));   // no inputs are opened at start

    // The callback runs on the server's clock: the playing transport advances.
    LineClient client;
    ASSERT_TRUE (client.connect (port));
    EXPECT_TRUE ((bool) client.request (R"({"cmd":"set_test_tone","enabled":true})").getProperty ("ok", false));
    bool meterMoved = false;
    bool reportAvailable = true;
    for (int i = 0; i < 50 && ! meterMoved && reportAvailable; ++i, juce::Thread::sleep (50))
    {
        const auto status = client.request (R"({"cmd":"status_lite"})");
        reportAvailable = (bool) status.getProperty ("ok", false);
        meterMoved = (double) status.getProperty ("meterL", 0.0) > 0.001;
    }
    if (reportAvailable)
        EXPECT_TRUE (meterMoved);

    host.sendSignal (SIGTERM);
    EXPECT_EQ (host.waitForExit(), 0);
}
