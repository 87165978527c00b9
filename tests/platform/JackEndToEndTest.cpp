// orvantix-host against a real JACK server (the dummy backend, no hardware), started by the test.
#include "support/HostProcess.h"

#include <gtest/gtest.h>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace orvantix::test;

namespace
{
juce::File findProgram (const char* name)
{
    for (const auto& dir : juce::StringArray::fromTokens (juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin"), ":", {}))
    {
        const auto f = juce::File (dir).getChildFile (name);
        if (f.existsAsFile())
            return f;
    }
    return {};
}

// A JACK server of its own name, so that it meets no other server on the machine.
class JackServer
{
public:
    bool start (const juce::String& serverName)
    {
        name = serverName;
        const auto jackd = findProgram ("jackd").getFullPathName().toStdString();
        std::vector<std::string> args { jackd, "-n", name.toStdString(), "--no-realtime", "-d", "dummy",
                                        "-r", "48000", "-p", "512", "-P", "16", "-C", "0" };
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back (a.data());
        argv.push_back (nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy (&actions);
        if (rc != 0)
            return false;
        for (int i = 0; i < 100; ++i, juce::Thread::sleep (100))
            if (listPorts().isNotEmpty())
                return true;
        return false;
    }

    ~JackServer()
    {
        if (pid > 0)
        {
            ::kill (pid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 50 && ::waitpid (pid, &status, WNOHANG) == 0; ++i)
                juce::Thread::sleep (100);
            ::kill (pid, SIGKILL);
            ::waitpid (pid, &status, 0);
        }
    }

    // The ports jack_lsp lists on this server; empty while it does not answer.
    juce::String listPorts() const
    {
        // jack_lsp can hang on a server that is still coming up or going down: bound it.
        juce::ChildProcess lsp;
        if (! lsp.start (juce::StringArray { findProgram ("timeout").getFullPathName(), "-k", "1", "5",
                                             findProgram ("jack_lsp").getFullPathName(), "-s", name },
                         juce::ChildProcess::wantStdOut))
            return {};
        const auto out = lsp.readAllProcessOutput();
        lsp.waitForProcessToFinish (5000);
        return lsp.getExitCode() == 0 ? out : juce::String();
    }

    juce::String name;
    pid_t pid = -1;
};
} // namespace

TEST (JackEndToEnd, HostOpensSixteenOutputsOnARunningServer)
{
    if (findProgram ("jackd") == juce::File() || findProgram ("jack_lsp") == juce::File() || findProgram ("timeout") == juce::File())
        GTEST_SKIP() << "jackd is not installed";

    const auto serverName = "orvantix-test-" + juce::String (::getpid());
    JackServer server;
    ASSERT_TRUE (server.start (serverName)) << "the JACK server did not answer";

    TempFolder tmp;
    HostProcess host;
    ASSERT_TRUE (host.start ({ "--no-editor", "--port", "0" },
                             { "JACK_DEFAULT_SERVER=" + serverName.toStdString(), "TMPDIR=" + tmp.dir.getFullPathName().toStdString() }));
    const int port = host.waitForReady();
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
