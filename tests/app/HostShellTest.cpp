// The application shell as a user meets it: the real program, its exit status, banner and port files.
#include "support/HostProcess.h"
#include "platform/JackWhenRunningDeviceType.h"

#include <gtest/gtest.h>
#include <csignal>
#include <sys/stat.h>

using namespace orvantix::test;

namespace
{
constexpr const char* usageLine =
    "orvantix-host --vst3 <bundle.vst3> --sample <file.wav> [--port 7887] [--no-editor] [--included-plugins <dir>]";

// Each instance gets a TMPDIR of its own, so its first two port files are its own: one in the application's
// temporary folder "orvantix-host" inside TMPDIR, one in TMPDIR itself (the third, /tmp/orvantix-host.port, is
// shared by every instance on the machine).
struct ShellFixture : ::testing::Test
{
    std::vector<std::string> env() const { return { "TMPDIR=" + tmp.dir.getFullPathName().toStdString() }; }
    juce::File appTempFolder() const { return tmp.dir.getChildFile ("orvantix-host"); }
    juce::File portFile() const { return appTempFolder().getChildFile ("orvantix-host.port"); }
    juce::File parentPortFile() const { return tmp.dir.getChildFile ("orvantix-host.port"); }

    // The port files follow the banner: wait until the first one holds this text (a loaded machine can take
    // seconds to get there).
    bool portFileHolds (const juce::String& text) const
    {
        return waitUntil ([&] { return portFile().existsAsFile() && portFile().loadFileAsString() == text; });
    }
    // Starts the program on a port of the system's choosing and connects the client to it.
    void startAndConnect (HostProcess& host, LineClient& client)
    {
        ASSERT_TRUE (host.start ({ "--no-editor", "--port", "0" }, env()));
        const int port = host.waitForReady();
        ASSERT_GT (port, 0);
        ASSERT_TRUE (client.connect (port));
    }
    TempFolder tmp;
};
} // namespace

TEST_F (ShellFixture, HelpPrintsUsageOpensNothingAndExitsZero)
{
    for (const auto& args : { std::vector<std::string> { "--help" }, std::vector<std::string> { "--port", "1", "--no-editor", "--help" } })
    {
        HostProcess host;
        ASSERT_TRUE (host.start (args, env()));
        EXPECT_EQ (host.waitForExit(), 0);
        EXPECT_EQ (host.stderrText(), std::string (usageLine) + "\n");
        EXPECT_FALSE (portFile().exists());
    }
}

TEST_F (ShellFixture, PortZeroReportsTheBoundPortAndSigtermRemovesThePortFiles)
{
    for (const char* portArgument : { "0", "not-a-number" })
    {
        SCOPED_TRACE (portArgument);
        HostProcess host;
        ASSERT_TRUE (host.start ({ "--no-editor", "--port", portArgument }, env()));
        const int port = host.waitForReady();
        ASSERT_GT (port, 0);
        EXPECT_NE (host.waitForStderr ("orvantix-host ready on 127.0.0.1:" + std::to_string (port) + " ("), "");
        EXPECT_TRUE (portFileHolds (juce::String (port)));
        // The application's temporary folder was missing: the program made it, for this user only.
        EXPECT_TRUE (appTempFolder().isDirectory());
        struct stat info {};
        ASSERT_EQ (::lstat (appTempFolder().getFullPathName().toRawUTF8(), &info), 0);
        EXPECT_EQ (info.st_mode & 0777, 0700u);
        EXPECT_TRUE (waitUntil ([&] { return parentPortFile().loadFileAsString() == juce::String (port); })); // written next

        LineClient client;
        ASSERT_TRUE (client.connect (port));
        EXPECT_TRUE ((bool) client.request (R"({"cmd":"ping"})").getProperty ("ok", false));

        host.sendSignal (SIGTERM);
        EXPECT_EQ (host.waitForExit(), 0);
        EXPECT_FALSE (portFile().exists());
        EXPECT_FALSE (parentPortFile().exists());
        // Without a JACK server nothing but the banner reaches standard error.
        if (! orvantix::platform::JackWhenRunningDeviceType::serverIsRunning())
            EXPECT_EQ (host.stderrText(), "orvantix-host ready on 127.0.0.1:" + std::to_string (port)
                                              + " (newline-delimited JSON control protocol)\n");
    }
}

TEST_F (ShellFixture, CtrlCShutsDownInTheNormalOrder)
{
    HostProcess host;
    ASSERT_TRUE (host.start ({ "--no-editor", "--port", "0" }, env()));
    ASSERT_GT (host.waitForReady(), 0);
    host.sendSignal (SIGINT);
    EXPECT_EQ (host.waitForExit(), 0);
    EXPECT_FALSE (portFile().exists());
}

TEST_F (ShellFixture, SecondInstanceOnATakenPortFailsAndLeavesTheFirstOnesFiles)
{
    HostProcess first;
    ASSERT_TRUE (first.start ({ "--no-editor", "--port", "0" }, env()));
    const int port = first.waitForReady();
    ASSERT_GT (port, 0);
    ASSERT_TRUE (portFileHolds (juce::String (port)));

    HostProcess second;
    ASSERT_TRUE (second.start ({ "--no-editor", "--port", std::to_string (port) }, env()));
    EXPECT_NE (second.waitForExit(), 0);
    EXPECT_NE (second.stderrText().find ("Control server failed on port " + std::to_string (port) + "\n"), std::string::npos);
    EXPECT_EQ (second.stderrText().find ("ready on"), std::string::npos);
    EXPECT_EQ (portFile().loadFileAsString(), juce::String (port));

    LineClient client;
    ASSERT_TRUE (client.connect (port));
    EXPECT_TRUE ((bool) client.request (R"({"cmd":"ping"})").getProperty ("ok", false));
    first.sendSignal (SIGTERM);
    EXPECT_EQ (first.waitForExit(), 0);
}

TEST_F (ShellFixture, StartupFailuresEndWithANonZeroStatus)
{
    struct Case { std::vector<std::string> args; std::string line; };
    const Case cases[] = {
        { { "--no-editor", "--port", "-1" }, "Control server failed on port -1\n" },
        { { "--no-editor", "--port", "70000" }, "Control server failed on port 70000\n" },
        { { "--no-editor", "--port", "0", "--vst3", "/nonexistent/Missing.vst3" }, "Plugin load error: " },
        { { "--no-editor", "--port", "0", "--sample", "/nonexistent/missing.wav" }, "Sample load error: " },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.line);
        HostProcess host;
        ASSERT_TRUE (host.start (c.args, env()));
        EXPECT_EQ (host.waitForExit(), 1);
        EXPECT_NE (host.stderrText().find (c.line), std::string::npos) << host.stderrText();
        EXPECT_FALSE (portFile().exists());
    }
}

TEST_F (ShellFixture, IgnoredAndRepeatedOptions)
{
    // A trailing option without its value is ignored; of two ports the later wins.
    HostProcess host;
    ASSERT_TRUE (host.start ({ "--port", "1", "stray", "--port", "0", "--no-editor", "--vst3" }, env()));
    EXPECT_GT (host.waitForReady(), 1);
    host.sendSignal (SIGTERM);
    EXPECT_EQ (host.waitForExit(), 0);
}

TEST_F (ShellFixture, AudioCallbackRunsBlocksOnTheHeadlessDevice)
{
    HostProcess host;
    LineClient client;
    startAndConnect (host, client);
    ASSERT_FALSE (HasFatalFailure());

    auto status = client.request (R"({"cmd":"status"})");
    ASSERT_EQ (status["ok"], juce::var (true)) << juce::JSON::toString (status);
    EXPECT_EQ ((int) status.getProperty ("outputChannelCount", 0), 16);
    EXPECT_FALSE ((bool) status.getProperty ("inputOpen", true));

    // Only running blocks move the meters: the test tone is added in every block.
    ASSERT_TRUE ((bool) client.request (R"({"cmd":"set_test_tone","enabled":true,"volumeDb":-12})").getProperty ("ok", false));
    EXPECT_TRUE (waitUntil ([&] { return (double) client.request (R"({"cmd":"status_lite"})").getProperty ("meterL", 0.0) > 0.01; }));
    host.sendSignal (SIGTERM);
    EXPECT_EQ (host.waitForExit(), 0);
}

TEST_F (ShellFixture, AnEarlierInstanceLeavesTheFilesOfALaterOneAtShutdown)
{
    HostProcess first, second;
    ASSERT_TRUE (first.start ({ "--no-editor", "--port", "0" }, env()));
    const int firstPort = first.waitForReady();
    ASSERT_TRUE (portFileHolds (juce::String (firstPort)));
    ASSERT_TRUE (second.start ({ "--no-editor", "--port", "0" }, env()));
    const int secondPort = second.waitForReady();
    ASSERT_TRUE (portFileHolds (juce::String (secondPort)));

    first.sendSignal (SIGTERM);
    EXPECT_EQ (first.waitForExit(), 0);
    EXPECT_EQ (portFile().loadFileAsString(), juce::String (secondPort));

    second.sendSignal (SIGTERM);
    EXPECT_EQ (second.waitForExit(), 0);
    EXPECT_FALSE (portFile().exists());
}

TEST_F (ShellFixture, AnApplicationTemporaryFolderThatIsALinkIsNotWrittenThrough)
{
    TempFolder elsewhere;
    ASSERT_TRUE (elsewhere.dir.createSymbolicLink (appTempFolder(), true));

    HostProcess host;
    ASSERT_TRUE (host.start ({ "--no-editor", "--port", "0" }, env()));
    const int port = host.waitForReady();
    ASSERT_GT (port, 0);
    // The port files are written in order: once the second holds the port, the first has been tried.
    EXPECT_TRUE (waitUntil ([&] { return parentPortFile().loadFileAsString() == juce::String (port); }));
    EXPECT_FALSE (elsewhere.dir.getChildFile ("orvantix-host.port").exists());

    host.sendSignal (SIGTERM);
    EXPECT_EQ (host.waitForExit(), 0);
    EXPECT_FALSE (parentPortFile().exists());
    appTempFolder().deleteFile();
}

// Requests that keep coming while SIGTERM ends the program: those the control thread takes once the quit has been
// posted are never run, and it does not wait for them, so the server stops in order and the program exits with 0
// instead of having its control thread ended by force in the middle of a wait.
TEST_F (ShellFixture, RequestsArrivingDuringShutdownDoNotHoldTheControlThread)
{
    std::string burst;
    for (int i = 0; i < 100; ++i)
        burst += R"({"cmd":"set_midi_prefs","prefs":{}})" "\n";
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        SCOPED_TRACE (attempt);
        HostProcess host;
        LineClient client;
        startAndConnect (host, client);
        ASSERT_FALSE (HasFatalFailure());
        ASSERT_TRUE (client.sendRaw (burst));
        host.sendSignal (SIGTERM);
        // Until the server has gone, there is always a request waiting to be taken.
        while (client.sendRaw (burst) && ! client.closedByPeer())
        {
        }
        EXPECT_EQ (host.waitForExit(), 0);
    }
}
