/*
 * Runs a jackd process with the dummy driver as a child of the test and points other programs at
 * it by server name. start() forks the server and polls it through listPorts(), which runs
 * jack_lsp, until ports show up. startHost() then passes the name to the host in its environment.
 * `pid` ties it together: start() sets it, and stop(), also called by the destructor, ends and
 * reaps that child.
 */
#include "JackServer.h"

#include "ExternalTools.h"
#include "HostProcess.h"
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace orvantix::test
{

bool JackServer::toolsAvailable()
{
    return findProgram ("jackd") != juce::File() && findProgram ("jack_lsp") != juce::File() && findProgram ("timeout") != juce::File();
}

juce::String uniqueJackServerName (const char* purpose)
{
    // The process id separates test processes running at once; within one process, the same
    // purpose gives the same name again.
    return "orvantix-" + juce::String (purpose) + "-" + juce::String (::getpid());
}

bool JackServer::start (const juce::String& serverName, int captureChannels, int rate, int period)
{
    name = serverName;
    const auto jackd = findProgram ("jackd").getFullPathName().toStdString();
    std::vector<std::string> args { jackd, "-n", name.toStdString(), "--no-realtime" };
    if (synchronous)
        args.insert (args.end(), { "--sync", "-t", "5000" });
    args.insert (args.end(), { "-d", "dummy", "-r", std::to_string (rate), "-p", std::to_string (period),
                               "-P", "16", "-C", std::to_string (captureChannels) });
    // Built before the fork, because the child of a process with several threads should not
    // allocate memory before exec.
    auto argv = spawnArguments (args);
    // fork and exec rather than posix_spawn, so that the server is told to stop (SIGTERM, which lets it
    // remove its shared memory) when the test process dies without running its destructors.
    pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0)
    {
        ::prctl (PR_SET_PDEATHSIG, SIGTERM);
        const int devNull = ::open ("/dev/null", O_WRONLY);
        ::dup2 (devNull, 1);
        ::dup2 (devNull, 2);
        ::execv (argv[0], argv.data());
        ::_exit (127);
    }
    // The 16 playback ports exist even with no capture channels, so an empty list means not ready.
    // If exec failed, the child has exited with 127 and all 100 tries run out.
    for (int i = 0; i < 100; ++i, juce::Thread::sleep (100))
        if (listPorts().isNotEmpty())
            return true;
    return false;
}

JackServer::~JackServer() { stop(); }

void JackServer::stop()
{
    // Also protects kill(), for which a pid of -1 would mean every process it may signal.
    if (pid <= 0)
        return;
    ::kill (pid, SIGTERM);
    int status = 0;
    bool ended = false;
    // Polls for about 5 s; waitpid returns the pid once the child has ended, which also reaps it.
    for (int i = 0; i < 50 && ! (ended = ::waitpid (pid, &status, WNOHANG) == pid); ++i)
        juce::Thread::sleep (100);
    if (! ended)
    {
        ::kill (pid, SIGKILL);
        ::waitpid (pid, &status, 0);
    }
    pid = -1;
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
    // `timeout` ends jack_lsp after 5 s and kills it 1 s later if needed, before the limit given
    // here.
    return runTool (command, 10000);
}

} // namespace orvantix::test
