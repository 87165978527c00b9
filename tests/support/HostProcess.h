#pragma once
// Starts the real orvantix-host for end-to-end tests and talks to it over TCP.

#include <JuceHeader.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace orvantix::test
{

// The argv or envp form of a list of strings (null-terminated), for posix_spawn; valid while `strings` lives
// unchanged.
std::vector<char*> spawnArguments (std::vector<std::string>& strings);

// One running orvantix-host child process. Standard error is collected on a thread of its own.
class HostProcess
{
public:
    HostProcess() = default;
    ~HostProcess();

    // Starts the program with these arguments (the program path is added in front).
    bool start (const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {});

    // The program's working folder, where its relative paths lead; empty: the test program's own.
    std::string workingFolder;
    // The program started, by its full path; empty: orvantix-host. Another program (a script that ends by running
    // orvantix-host in its place) takes the arguments the same way.
    std::string program;

    // Waits for a line of standard error containing `text`; returns the whole line or "" on time-out.
    std::string waitForStderr (const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds (60));

    // Waits for the ready banner and returns the bound port, or 0.
    int waitForReady (std::chrono::milliseconds timeout = std::chrono::seconds (60));

    std::string stderrText() const;
    void sendSignal (int sig);
    // Waits for the process to end; returns its exit status, or -1 on time-out (the process is then killed).
    int waitForExit (std::chrono::milliseconds timeout = std::chrono::seconds (60));
    bool isRunning();
    int pid() const { return childPid; }
    int port() const { return boundPort; }

private:
    void readerLoop();

    int childPid = -1;
    int stderrFd = -1;
    int boundPort = 0;
    int exitStatus = -1;
    bool exited = false;
    std::thread reader;
    mutable std::mutex lock;
    std::condition_variable changed;
    std::string collected;
    bool readerDone = false;
};

// A blocking line client for the control protocol.
class LineClient
{
public:
    LineClient() = default;
    ~LineClient();
    bool connect (int port, std::chrono::milliseconds timeout = std::chrono::seconds (5));
    void close();
    bool sendRaw (const std::string& bytes);
    bool sendLine (const std::string& line) { return sendRaw (line + "\n"); }
    // Reads one line (without its newline); false on time-out or close.
    bool readLine (std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds (30));
    // Sends a request line and parses the reply line as JSON; a void var on failure.
    juce::var request (const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds (30));
    // True when the peer has closed the connection (reads 0 bytes) within the time-out.
    bool waitForClose (std::chrono::milliseconds timeout = std::chrono::seconds (5));
    // True when the peer has already closed the connection: its end of the stream is waiting, with no bytes before it.
    // Never waits and consumes nothing.
    bool closedByPeer() const;
    // Reads up to `count` lines; stops early on time-out or close.
    std::vector<std::string> readLines (size_t count, std::chrono::milliseconds timeout = std::chrono::seconds (10));
    // Closes with a reset instead of an orderly shutdown (the peer's next write fails at once).
    void abort();
    int fd() const { return sock; }
    // Whether the last request ended because the peer closed the connection before any reply came (not a time-out).
    bool lastRequestClosedUnanswered() const { return closedUnanswered; }

private:
    enum class Received { data, closed, timedOut };
    // Waits until the deadline for bytes and appends them to `pending`; a read of 0 bytes or an error is `closed`.
    Received receive (std::chrono::steady_clock::time_point deadline);

    int sock = -1;
    std::string pending;
    Received lastReceive = Received::data;
    bool closedUnanswered = false;
};

// A free TCP port on 127.0.0.1 (bound and released).
int freePort();

// The common end-to-end case: orvantix-host on a port of its own, without editors, and one client on it. The client
// connects on the first send: the server closes a connection left silent for half a second, and a loaded machine
// can take longer than that between the ready banner and a test's first request.
struct RunningHost
{
    HostProcess process;
    LineClient client;
    int port = 0;

    bool start (const std::vector<std::string>& extraArgs = {}, const std::vector<std::string>& extraEnv = {});
    // The server closes a connection left silent for half a second; a test that was busy longer (writing a file,
    // asking sox) before its next request gets a new connection, since the server never read that request.
    juce::var send (const std::string& line)
    {
        if (client.fd() >= 0 && client.closedByPeer())
            client.close();
        if (client.fd() < 0 && ! client.connect (port))
            return {};
        auto reply = client.request (line, std::chrono::seconds (60));
        // The idle close can cross a request on the wire: the server closed the silent connection without reading
        // it, so the request is sent again once on a new connection.
        if (reply.isVoid() && client.lastRequestClosedUnanswered())
        {
            client.close();
            if (! client.connect (port))
                return {};
            reply = client.request (line, std::chrono::seconds (60));
        }
        return reply;
    }
    juce::var send (const char* line) { return send (std::string (line)); }
    // The full status once start-up has finished: the audio device opens on the message thread after the ready
    // banner, and on a busy machine that can outlast a status request's wait, which is then asked again.
    juce::var statusAfterStartUp()
    {
        juce::var status;
        for (int i = 0; i < 20 && ! (bool) status.getProperty ("ok", false); ++i)
            status = send (R"({"cmd":"status"})");
        return status;
    }
    juce::var send (const juce::var& request) { return send (juce::JSON::toString (request, true).toStdString()); }
};

// A fresh, empty temporary folder removed when the object goes.
struct TempFolder
{
    TempFolder();
    ~TempFolder();
    juce::File dir;
};

inline juce::var parseJson (const std::string& s) { return juce::JSON::parse (juce::String (s)); }

// Checks `condition` every 10 ms until it holds or `timeout` has passed; true when it held. Tests wait on what they
// expect to see, never for a fixed time: a loaded machine may run the host's blocks late.
bool waitUntil (const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds (20));

// The one way a test skips: a program of the machine it needs is missing. scripts/test.sh fails a run in which a test
// skipped with any other message, or named a prerequisite outside its list (jackd, sox, sndfile-info, Xvfb).
#define ORVANTIX_SKIP_WITHOUT(prerequisite) GTEST_SKIP() << "missing prerequisite: " << (prerequisite)

} // namespace orvantix::test
