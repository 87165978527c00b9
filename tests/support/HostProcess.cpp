/*
 * Spawns a child program with its standard error on a pipe, gathers that text on a reader thread,
 * and talks to the program in lines over loopback TCP. start() hands the pipe to readerLoop(),
 * which appends to `collected` under `lock` and wakes waitForStderr(); waitForReady() takes the
 * port from the banner found there, and LineClient connects to it. Received bytes gather in
 * `pending`, from which readLine() cuts whole lines, so what follows a newline waits for the next
 * call. A child is reaped once, in isRunning() or at the end of waitForExit(), and `exited`
 * records it.
 */
#include "HostProcess.h"
#include "platform/ThreadContract.h"
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace orvantix::test
{

std::vector<char*> spawnArguments (std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (auto& s : strings)
        pointers.push_back (s.data());
    // posix_spawn gets no count: this null entry is how it finds the end of argv and envp.
    pointers.push_back (nullptr);
    return pointers;
}

HostProcess::~HostProcess()
{
    // A polite stop first: a process killed inside libjack's client open can leave JACK's shared
    // metadata database locked, which hangs every later JACK client on this machine.
    if (childPid > 0 && isRunning())
    {
        ::kill (childPid, SIGTERM);
        // After ten seconds without an exit, waitForExit() sends SIGKILL and reaps the child
        // itself.
        waitForExit (std::chrono::seconds (10));
    }
    // The join comes before the close, so readerLoop() never reads a closed descriptor, and before
    // the check of `collected`, which takes no lock.
    if (reader.joinable())
        reader.join();
    if (stderrFd >= 0)
        ::close (stderrFd);
    // A method documented as message-thread only ran on another thread of the host.
    EXPECT_EQ (collected.find (orvantix::platform::ThreadContract::violationBanner), std::string::npos) << collected;
}

bool HostProcess::start (const std::vector<std::string>& args, const std::vector<std::string>& extraEnv)
{
    int fds[2];
    if (::pipe (fds) != 0)
        return false;

    // argv[0] is also the path that is run; posix_spawn, unlike posix_spawnp, does not search PATH
    // for it.
    std::vector<std::string> argStrings { program.empty() ? std::string (ORVANTIX_HOST_PATH) : program };
    argStrings.insert (argStrings.end(), args.begin(), args.end());
    auto argv = spawnArguments (argStrings);

    // An extra entry replaces an inherited one of the same name (getenv would find the inherited one first).
    auto nameOf = [] (const std::string& entry) { return entry.substr (0, entry.find ('=')); };
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry (*e);
        bool overridden = false;
        // Only the part before '=' is compared: an extra "A=2" drops an inherited "A=1" but leaves
        // "AB=1".
        for (const auto& extra : extraEnv)
            overridden = overridden || nameOf (extra) == nameOf (entry);
        if (! overridden)
            envStrings.push_back (entry);
    }
    envStrings.insert (envStrings.end(), extraEnv.begin(), extraEnv.end());
    auto envp = spawnArguments (envStrings);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    // The file actions run in the child, in the order they are added; the test program's own
    // descriptors and folder stay as they are.
    posix_spawn_file_actions_adddup2 (&actions, fds[1], 2);
    posix_spawn_file_actions_addclose (&actions, fds[0]);
    // Standard input ends at once, so the child cannot wait on the terminal of the test run.
    posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
    if (! workingFolder.empty())
        posix_spawn_file_actions_addchdir_np (&actions, workingFolder.c_str());

    pid_t pid = -1;
    const int rc = ::posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy (&actions);
    ::close (fds[1]);
    // posix_spawn returns its error number instead of setting errno. The parent's write end is
    // closed by now in either case; if it stayed open, the reader would never see the end of the
    // stream.
    if (rc != 0)
    {
        ::close (fds[0]);
        return false;
    }
    childPid = pid;
    stderrFd = fds[0];
    // The thread starts last because readerLoop() uses stderrFd without a lock.
    reader = std::thread ([this] { readerLoop(); });
    return true;
}

void HostProcess::readerLoop()
{
    char buf[4096];
    for (;;)
    {
        // The blocking read happens outside the lock, so stderrText() and waiting tests can get at
        // `collected` while the child is silent.
        const auto n = ::read (stderrFd, buf, sizeof (buf));
        if (n <= 0)
            break;
        std::lock_guard<std::mutex> g (lock);
        collected.append (buf, (size_t) n);
        changed.notify_all();
    }
    std::lock_guard<std::mutex> g (lock);
    // Set under the lock, so that a waiter cannot miss it between its check and its sleep. It lets
    // waitForStderr() give up before the time-out once no more text can come.
    readerDone = true;
    changed.notify_all();
}

std::string HostProcess::waitForStderr (const std::string& text, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> g (lock);
    std::string line;
    // Finds the first match in all the text so far, including what came before the call, and
    // widens it to its line. With "bc ready" between newlines at 1 and 10, a search for "ready"
    // hits at 5 and cuts 8 characters from 2. Runs with the lock held.
    auto found = [&] {
        const auto at = collected.find (text);
        if (at == std::string::npos)
            return false;
        const auto begin = collected.rfind ('\n', at);
        const auto from = begin == std::string::npos ? 0 : begin + 1;
        const auto end = collected.find ('\n', at);
        // Only a whole line counts: the program may write one line in several pieces.
        if (end == std::string::npos && ! readerDone)
            return false;
        line = collected.substr (from, end == std::string::npos ? std::string::npos : end - from);
        return true;
    };
    changed.wait_for (g, timeout, [&] { return found() || readerDone; });
    found();
    return line;
}

int HostProcess::waitForReady (std::chrono::milliseconds timeout)
{
    const auto line = waitForStderr ("orvantix-host ready on 127.0.0.1:", timeout);
    if (line.empty())
        return 0;
    // atoi stops at the first character that is no digit, so text after the port does no harm.
    const auto at = line.find ("127.0.0.1:") + std::strlen ("127.0.0.1:");
    boundPort = std::atoi (line.c_str() + at);
    return boundPort;
}

std::string HostProcess::stderrText() const
{
    std::lock_guard<std::mutex> g (lock);
    return collected;
}

void HostProcess::sendSignal (int sig)
{
    // The guard matters: kill() with -1, the value before a start, would signal every process the
    // user may signal.
    if (childPid > 0)
        ::kill (childPid, sig);
}

bool HostProcess::isRunning()
{
    // A reaped child cannot be waited for again: waitpid would return -1, which the code below
    // would take for still running.
    if (childPid <= 0 || exited)
        return false;
    int status = 0;
    const auto r = ::waitpid (childPid, &status, WNOHANG);
    if (r == childPid)
    {
        exited = true;
        // The shell's convention: exit (3) gives 3, an end by SIGKILL (9) gives 137.
        exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
        return false;
    }
    return true;
}

int HostProcess::waitForExit (std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (! isRunning())
        {
            // Joining first means that standard error is complete when the caller gets the status.
            if (reader.joinable())
                reader.join();
            return exitStatus;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    ::kill (childPid, SIGKILL);
    int status = 0;
    ::waitpid (childPid, &status, 0);
    // exitStatus keeps its -1 here, so a later call returns -1 again.
    exited = true;
    return -1;
}

LineClient::~LineClient() { close(); }

bool LineClient::connect (int port, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        // Each try takes a new socket, since one whose connect failed cannot be relied on for
        // another.
        sock = ::socket (AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons ((uint16_t) port);
        addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        if (::connect (sock, (sockaddr*) &addr, sizeof (addr)) == 0)
        {
            // Sends short request lines at once instead of holding them until earlier data is
            // acknowledged.
            int one = 1;
            ::setsockopt (sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof (one));
            return true;
        }
        ::close (sock);
        sock = -1;
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    return false;
}

void LineClient::close()
{
    if (sock >= 0)
        ::close (sock);
    sock = -1;
    // Left-over bytes would otherwise pass for the first reply on the next connection.
    pending.clear();
}

bool LineClient::sendRaw (const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size())
    {
        // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a broken
        // connection into an error return; SIGPIPE would end the test program.
        const auto n = ::send (sock, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += (size_t) n;
    }
    return true;
}

bool LineClient::readLine (std::string& line, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        // Buffered lines are served before the socket is touched: "a\nb\nc" gives "a", then "b",
        // while "c" waits for its newline.
        const auto nl = pending.find ('\n');
        if (nl != std::string::npos)
        {
            line = pending.substr (0, nl);
            pending.erase (0, nl + 1);
            return true;
        }
        lastReceive = receive (deadline);
        if (lastReceive != Received::data)
            return false;
    }
}

// The next unread line is taken as the reply, whatever it answers, so earlier replies must have
// been read first.
juce::var LineClient::request (const std::string& line, std::chrono::milliseconds timeout)
{
    closedUnanswered = false;
    if (! sendLine (line))
    {
        closedUnanswered = true;
        return {};
    }
    std::string reply;
    if (! readLine (reply, timeout))
    {
        // lastReceive tells a close from a time-out; RunningHost::send() repeats a request only
        // after a close.
        closedUnanswered = lastReceive == Received::closed;
        return {};
    }
    return parseJson (reply);
}

bool LineClient::waitForClose (std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        // Data that arrives while waiting does not end the wait; it stays in `pending` for
        // readLine().
        const auto got = receive (deadline);
        if (got != Received::data)
            return got == Received::closed;
    }
}

bool LineClient::closedByPeer() const
{
    if (sock < 0 || ! pending.empty())
        return false;
    pollfd p { sock, POLLIN, 0 };
    if (::poll (&p, 1, 0) <= 0)
        return false;
    char byte = 0;
    // A result of 0 means the end of the stream; MSG_PEEK leaves a waiting byte for the next real
    // read.
    return ::recv (sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

LineClient::Received LineClient::receive (std::chrono::steady_clock::time_point deadline)
{
    // Rounds down to whole milliseconds, so less than 1 ms left counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0)
        return Received::timedOut;
    pollfd p { sock, POLLIN, 0 };
    if (::poll (&p, 1, (int) left) <= 0)
        return Received::timedOut;
    char buf[65536];
    const auto n = ::recv (sock, buf, sizeof (buf), 0);
    if (n <= 0)
        return Received::closed;
    pending.append (buf, (size_t) n);
    return Received::data;
}

std::vector<std::string> LineClient::readLines (size_t count, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> lines;
    std::string line;
    while (lines.size() < count)
    {
        // All lines share one deadline: each read gets only the time the earlier ones left.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ! readLine (line, left))
            break;
        lines.push_back (line);
    }
    return lines;
}

void LineClient::abort()
{
    if (sock >= 0)
    {
        // Lingering on with a time of 0 makes close() send a reset and drop unsent data; it must
        // be set before the close.
        linger l { 1, 0 };
        ::setsockopt (sock, SOL_SOCKET, SO_LINGER, &l, sizeof (l));
    }
    close();
}

bool RunningHost::start (const std::vector<std::string>& extraArgs, const std::vector<std::string>& extraEnv)
{
    // With port 0 the real port is known only from the ready banner.
    std::vector<std::string> args { "--port", "0", "--no-editor" };
    args.insert (args.end(), extraArgs.begin(), extraArgs.end());
    if (! process.start (args, extraEnv))
        return false;
    port = process.waitForReady();
    return port > 0;
}

int freePort()
{
    const int s = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then fills in its choice, in network byte order.
    addr.sin_port = 0;
    ::bind (s, (sockaddr*) &addr, sizeof (addr));
    socklen_t len = sizeof (addr);
    ::getsockname (s, (sockaddr*) &addr, &len);
    ::close (s);
    return ntohs (addr.sin_port);
}

bool waitUntil (const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        // Checked before the deadline, so even a zero time-out tests the condition once.
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
}

TempFolder::TempFolder()
{
    // mkdtemp makes the folder in one step: test programs run in parallel and must never share one.
    auto pattern = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("orvantix-test-XXXXXX").getFullPathName().toStdString();
    // mkdtemp writes the final name over the X's in `pattern`, so `dir` is built from it
    // afterwards.
    if (::mkdtemp (pattern.data()) != nullptr)
        dir = juce::File (pattern);
    else
        ADD_FAILURE() << "cannot make a temporary folder: " << std::strerror (errno);
}

TempFolder::~TempFolder() { dir.deleteRecursively(); }

} // namespace orvantix::test
