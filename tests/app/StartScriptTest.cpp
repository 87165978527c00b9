// The README's start command as a user runs it, with the build tools replaced by stand-ins that note how they were
// called: it builds only what the program needs (the test command builds the rest) and then starts the program,
// which serves over TCP.

#include "support/HostProcess.h"

#include <gtest/gtest.h>
#include <csignal>
#include <cstdlib>

using namespace orvantix::test;

namespace
{
// A copy of the project's start and build scripts in a folder of its own, a stand-in for the package installer (the
// test installs nothing) and for `cmake`, each writing how it was called to calls.log, and the built program where
// the start script runs it.
struct ScriptsInAFolder
{
    ScriptsInAFolder()
    {
        const auto source = juce::File (ORVANTIX_SOURCE_DIR).getChildFile ("scripts");
        EXPECT_TRUE (scripts().createDirectory());
        for (const char* name : { "start.sh", "build.sh" })
            EXPECT_TRUE (source.getChildFile (name).copyFileTo (scripts().getChildFile (name))) << name;
        tool ("scripts/install-deps.sh", "echo install-deps >> \"" + log().getFullPathName() + "\"");
        tool ("bin/cmake", "echo \"cmake $*\" >> \"" + log().getFullPathName() + "\"");
        const auto program = root.dir.getChildFile ("build/app/orvantix-host");
        EXPECT_TRUE (program.getParentDirectory().createDirectory());
        EXPECT_TRUE (juce::File (ORVANTIX_HOST_PATH).createSymbolicLink (program, true));
    }

    void tool (const juce::String& path, const juce::String& body)
    {
        const auto file = root.dir.getChildFile (path);
        EXPECT_TRUE (file.getParentDirectory().createDirectory());
        EXPECT_TRUE (file.replaceWithText ("#!/usr/bin/env bash\n" + body + "\n", false, false, "\n"));
        EXPECT_TRUE (file.setExecutePermission (true));
    }

    // The script through env, with the stand-ins first on the PATH and three build jobs.
    std::vector<std::string> command (const char* script, std::vector<std::string> args = {}) const
    {
        std::vector<std::string> line { "PATH=" + bin().getFullPathName().toStdString() + ":" + std::getenv ("PATH"),
                                        "ORVANTIX_JOBS=3", "bash", scripts().getChildFile (script).getFullPathName().toStdString() };
        line.insert (line.end(), args.begin(), args.end());
        return line;
    }

    juce::File scripts() const { return root.dir.getChildFile ("scripts"); }
    juce::File bin() const { return root.dir.getChildFile ("bin"); }
    juce::File log() const { return root.dir.getChildFile ("calls.log"); }
    juce::StringArray calls() const { return juce::StringArray::fromLines (log().loadFileAsString().trimEnd()); }

    TempFolder root;
};
} // namespace

TEST (StartScript, BuildsOnlyTheProgramAndStartsIt)
{
    ScriptsInAFolder folder;
    HostProcess started;
    started.program = "/usr/bin/env";
    ASSERT_TRUE (started.start (folder.command ("start.sh", { "--port", "0", "--no-editor" })));
    const int port = started.waitForReady();
    ASSERT_GT (port, 0) << started.stderrText();
    EXPECT_EQ (folder.calls().joinIntoString ("\n"),
               "install-deps\n"
               "cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release\n"
               "cmake --build build -j 3 --target orvantix-host orvantix-plugin-probe");

    // What it started is the program, serving.
    LineClient client;
    ASSERT_TRUE (client.connect (port));
    const auto status = client.request (R"({"cmd":"status_lite","requestId":"up"})");
    EXPECT_TRUE ((bool) status["ok"]) << juce::JSON::toString (status);
    EXPECT_EQ (status["requestId"], juce::var ("up"));
    client.close();
    started.sendSignal (SIGTERM);
    EXPECT_EQ (started.waitForExit(), 0);

    // The build script on its own (the test command's build) builds everything.
    folder.log().deleteFile();
    HostProcess build;
    build.program = "/usr/bin/env";
    ASSERT_TRUE (build.start (folder.command ("build.sh")));
    EXPECT_EQ (build.waitForExit(), 0) << build.stderrText();
    EXPECT_EQ (folder.calls().joinIntoString ("\n"), "cmake -S . -B build -G Ninja\ncmake --build build -j 3");
}
