// Editor windows of the real orvantix-host: refused cleanly without a display; under a private Xvfb
// server the test plug-in's editor opens, draws (seen in a screen capture) and closes.

#include "support/HostProcess.h"
#include "TestPlugins.h"
#include <gtest/gtest.h>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace orvantix::test;

namespace
{
// A private X server for one test, stopped by its own process id.
struct XvfbServer
{
    XvfbServer()
    {
        for (int attempt = 0; attempt < 20 && pid <= 0; ++attempt)
        {
            const int n = 150 + (int) ((::getpid() + attempt * 7) % 700);
            if (juce::File ("/tmp/.X11-unix/X" + juce::String (n)).exists() || juce::File ("/tmp/.X" + juce::String (n) + "-lock").exists())
                continue;
            display = ":" + std::to_string (n);
            std::vector<std::string> args { "/usr/bin/Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp" };
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back (a.data());
            argv.push_back (nullptr);
            if (posix_spawn (&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
                pid = -1;
            for (int i = 0; i < 100 && pid > 0; ++i)
            {
                if (juce::File ("/tmp/.X11-unix/X" + juce::String (n)).exists())
                    return;
                std::this_thread::sleep_for (std::chrono::milliseconds (50));
            }
        }
    }

    ~XvfbServer()
    {
        if (pid > 0)
        {
            ::kill (pid, SIGTERM);
            int status = 0;
            ::waitpid (pid, &status, 0);
        }
    }

    bool running() const { return pid > 0; }

    // How many pixels of the screen have this exact colour, from xwd's capture of the root window.
    int pixelsOfColour (const char* hex) const
    {
        juce::ChildProcess capture;
        const juce::StringArray command { "sh", "-c", "xwd -root -silent -display " + juce::String (display)
                                                          + " | convert xwd:- -format %c histogram:info:-" };
        if (! capture.start (command))
            return -1;
        const auto text = capture.readAllProcessOutput();
        for (const auto& line : juce::StringArray::fromLines (text))
            if (line.containsIgnoreCase (hex))
                return line.trim().upToFirstOccurrenceOf (":", false, false).getIntValue();
        return 0;
    }

    pid_t pid = -1;
    std::string display;
};

// One request on a connection of its own: the server closes connections that stay silent for long.
juce::var ask (int port, const std::string& line)
{
    LineClient c;
    if (! c.connect (port))
        return {};
    return c.request (line, std::chrono::seconds (20));
}
} // namespace

TEST (EditorWindow, WithoutADisplayOpenEditorFailsAndNothingBreaks)
{
    TempFolder home;
    HostProcess host;
    ASSERT_TRUE (host.start ({ "--port", "0", "--no-editor", "--vst3", testPlugin ("OrvGain").getFullPathName().toStdString() },
                             { "HOME=" + home.dir.getFullPathName().toStdString(), "DISPLAY=" }));
    const int port = host.waitForReady();
    ASSERT_GT (port, 0) << host.stderrText();
    const auto reply = ask (port, R"({"cmd":"open_editor","requestId":9})");
    EXPECT_EQ (juce::JSON::toString (reply, true), "{\"ok\": false, \"error\": \"plugin editor failed to open\", \"requestId\": 9}");
    EXPECT_NE (host.waitForStderr ("Plugin editor needs a display"), "");
    EXPECT_EQ (ask (port, R"({"cmd":"ping"})")["ok"], juce::var (true));
    EXPECT_EQ (ask (port, R"({"cmd":"close_editor_instance"})")["ok"], juce::var (true));
    ask (port, R"({"cmd":"quit"})");
    EXPECT_NE (host.waitForExit(), -1);
}

TEST (EditorWindow, OpensDrawsAndClosesUnderXvfb)
{
    if (! juce::File ("/usr/bin/Xvfb").existsAsFile())
        ORVANTIX_SKIP_WITHOUT ("Xvfb");
    XvfbServer x;
    ASSERT_TRUE (x.running()) << "Xvfb (package xvfb) could not start";
    TempFolder home;
    HostProcess host;
    ASSERT_TRUE (host.start ({ "--port", "0", "--no-editor", "--vst3", testPlugin ("OrvGain").getFullPathName().toStdString() },
                             { "HOME=" + home.dir.getFullPathName().toStdString(), "DISPLAY=" + x.display }));
    const int port = host.waitForReady();
    ASSERT_GT (port, 0) << host.stderrText();

    const auto opened = ask (port, R"({"cmd":"open_editor"})");
    ASSERT_EQ (opened["ok"], juce::var (true)) << juce::JSON::toString (opened) << host.stderrText();

    // The editor paints itself a flat 0xff6600: wait until the capture shows its 300 x 200 pixels.
    int orange = 0;
    waitUntil ([&] { return (orange = x.pixelsOfColour ("#FF6600")) >= 300 * 200; });
    EXPECT_GE (orange, 300 * 200);

    // Opening again only raises the window.
    EXPECT_EQ (ask (port, R"({"cmd":"open_editor"})")["ok"], juce::var (true));

    EXPECT_EQ (ask (port, R"({"cmd":"close_editor_instance"})")["ok"], juce::var (true));
    int left = -1;
    waitUntil ([&] { return (left = x.pixelsOfColour ("#FF6600")) == 0; });
    EXPECT_EQ (left, 0);
    EXPECT_TRUE (host.isRunning()); // --no-editor: a closed window does not end the program
    ask (port, R"({"cmd":"quit"})");
    EXPECT_NE (host.waitForExit(), -1);
}
