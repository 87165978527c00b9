#include "JackServer.h"

#include "ExternalTools.h"
#include "HostProcess.h"
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

extern char** environ;

namespace orvantix::test
{

bool JackServer::toolsAvailable()
{
    return findProgram ("jackd") != juce::File() && findProgram ("jack_lsp") != juce::File() && findProgram ("timeout") != juce::File();
}

bool JackServer::start (const juce::String& serverName, int captureChannels, int rate, int period)
{
    name = serverName;
    const auto jackd = findProgram ("jackd").getFullPathName().toStdString();
    std::vector<std::string> args { jackd, "-n", name.toStdString(), "--no-realtime", "-d", "dummy",
                                    "-r", std::to_string (rate), "-p", std::to_string (period),
                                    "-P", "16", "-C", std::to_string (captureChannels) };
    auto argv = spawnArguments (args);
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

JackServer::~JackServer()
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

int JackServer::startHost (HostProcess& host, const juce::File& tmpDir) const
{
    if (! host.start ({ "--no-editor", "--port", "0" },
                      { "JACK_DEFAULT_SERVER=" + name.toStdString(), "TMPDIR=" + tmpDir.getFullPathName().toStdString() }))
        return 0;
    return host.waitForReady();
}

juce::String JackServer::listPorts (const juce::StringArray& options) const
{
    // jack_lsp can hang on a server that is still coming up or going down: bound it.
    juce::StringArray command { "timeout", "-k", "1", "5", "jack_lsp", "-s", name };
    command.addArray (options);
    return runTool (command, 10000);
}

} // namespace orvantix::test
