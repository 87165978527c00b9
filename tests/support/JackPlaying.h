#pragma once
// The fixture of end-to-end tests that play through JACK: a JACK server of the test's own (the dummy backend), the
// program on it, and its outputs recorded by a client of the test.

#include "HostProcess.h"
#include "JackAudioRecorder.h"
#include "JackServer.h"

#include <gtest/gtest.h>
#include <csignal>

namespace orvantix::test
{

struct JackPlaying : ::testing::Test
{
    // The server (synchronous: a late period waits instead of dropping out of the recording) and the program on it,
    // its driver JACK. False when the test was skipped (no jackd) or failed (reported): the test then returns.
    bool startPlaying (const char* purpose, int period = 128, bool synchronous = false)
    {
        startServerAndHost (purpose, period, synchronous);
        return ! IsSkipped() && ! HasFatalFailure();
    }

    // Opens the recorder for `seconds`, connects it to the program's first two outputs and starts it; false on a
    // failure (reported).
    bool startRecording (JackAudioRecorder& recorder, double seconds)
    {
        connectRecorder (recorder, seconds);
        return ! HasFatalFailure();
    }

    // The program ends cleanly on SIGTERM.
    void TearDown() override
    {
        if (host.port <= 0)
            return;
        host.process.sendSignal (SIGTERM);
        EXPECT_EQ (host.process.waitForExit(), 0);
        host.port = 0;
    }

    JackServer server;
    TempFolder tmp;
    RunningHost host;

private:
    void startServerAndHost (const char* purpose, int period, bool synchronous)
    {
        if (! JackServer::toolsAvailable())
            ORVANTIX_SKIP_WITHOUT ("jackd");
        server.synchronous = synchronous;
        ASSERT_TRUE (server.start (uniqueJackServerName (purpose), 0, 48000, period)) << "the JACK server did not answer";
        host.port = server.startHost (host.process, tmp.dir);
        ASSERT_GT (host.port, 0);
        ASSERT_EQ (host.statusAfterStartUp()["driverType"].toString(), "JACK");
    }

    void connectRecorder (JackAudioRecorder& recorder, double seconds)
    {
        ASSERT_TRUE (recorder.open (server.name, seconds));
        ASSERT_TRUE (recorder.connectInput (0, "orvantix-host:out_1"));
        ASSERT_TRUE (recorder.connectInput (1, "orvantix-host:out_2"));
        ASSERT_TRUE (waitUntil ([&] { return recorder.inputConnected (0) && recorder.inputConnected (1); }));
        recorder.start();
    }
};

} // namespace orvantix::test
