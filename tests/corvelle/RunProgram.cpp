/*
 * Starts a program with its three standard streams tied to pipes, then feeds and drains them from
 * a single poll loop until both outputs reach end of file, and finally collects the exit status.
 * Both outputs are watched together, so neither pipe is left to fill up while the other is being
 * read.
 */
#include "RunProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace corvelle::test
{

ProgramRun runProgram (const std::string& path, const std::vector<std::string>& arguments, const std::string& input)
{
    int in[2], out[2], err[2];
    if (pipe (in) != 0 || pipe (out) != 0 || pipe (err) != 0)
        throw std::runtime_error ("pipe failed");

    // The argument array is built before the fork, so the child only has to redirect its streams
    // and execute. It must end with a null pointer.
    std::vector<char*> argv;
    argv.push_back (const_cast<char*> (path.c_str()));
    for (const auto& argument : arguments)
        argv.push_back (const_cast<char*> (argument.c_str()));
    argv.push_back (nullptr);

    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error ("fork failed");
    if (pid == 0)
    {
        dup2 (in[0], 0);
        dup2 (out[1], 1);
        dup2 (err[1], 2);
        for (int fd : { in[0], in[1], out[0], out[1], err[0], err[1] })
            close (fd);
        execv (path.c_str(), argv.data());
        // Reached only if the program could not be started. _exit skips the parent's exit handlers
        // and buffered output, which the child has inherited.
        _exit (127);
    }

    // While the parent held a write end open, its reads would not see end of file and the loop
    // would not finish.
    close (in[0]);
    close (out[1]);
    close (err[1]);
    // Makes a write to a child that has stopped reading return an error, which the loop treats as
    // the end of input, instead of killing the test process.
    signal (SIGPIPE, SIG_IGN);

    ProgramRun run;
    std::size_t written = 0;
    int toChild = in[1];
    if (input.empty())
    {
        close (toChild);
        toChild = -1;
    }
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen)
    {
        // poll passes over a negative descriptor and reports no events for it, so an output that
        // was closed needs no special case.
        pollfd fds[3] = { { out[0], POLLIN, 0 }, { err[0], POLLIN, 0 }, { toChild, POLLOUT, 0 } };
        poll (fds, toChild >= 0 ? 3 : 2, -1);
        if (toChild >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)))
        {
            const auto n = write (toChild, input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<std::size_t> (n);
            if (n < 0 || written == input.size())
            {
                close (toChild);
                toChild = -1;
            }
        }
        char buffer[65536];
        for (int i = 0; i < 2; ++i)
        {
            if (! (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const auto n = read (fds[i].fd, buffer, sizeof buffer);
            if (n > 0)
                (i == 0 ? run.standardOutput : run.standardError).append (buffer, static_cast<std::size_t> (n));
            else
                (i == 0 ? outOpen : errOpen) = false;
        }
        // A closed pipe stays readable at end of file; stop polling it.
        if (! outOpen && out[0] >= 0) { close (out[0]); out[0] = -1; }
        if (! errOpen && err[0] >= 0) { close (err[0]); err[0] = -1; }
    }
    if (toChild >= 0)
        close (toChild);

    int status = 0;
    waitpid (pid, &status, 0);
    run.exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    return run;
}

} // namespace corvelle::test
