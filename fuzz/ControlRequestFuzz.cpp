// Request bytes through the whole control path in process, as one connection sends them: framing, the
// line checks, the nesting guard, JSON parsing, coalescing, admission, dispatch and the command bodies,
// against an engine with no audio device and the program's own command table. Beyond crashes and
// sanitizer reports, a finding is a reply that is not one well-formed JSON object on a line of its own,
// with "ok" and, on failure, an "error" text, or more replies than request lines.
//
// The bytes reach the server through a socket pair, so the server's own reading and writing run; the
// fuzzer's thread stands in for the control thread and a thread of its own runs the message loop.
// Commands whose bodies reach beyond the engine (audio devices, plug-in files and folders, editor
// windows, the end of the message loop) answer "not available yet" here; every other body runs. Files
// the engine writes (quarantine list, telemetry) go to a scratch folder, which HOME, XDG_CONFIG_HOME
// and TMPDIR point to.

#include "FuzzSupport.h"
#include "control/CommandTable.h"
#include "control/ControlServer.h"
#include "engine/HostEngine.h"

#include <nlohmann/json.hpp>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using orvantix::fuzz::require;
using orvantix::ControlServer;

namespace orvantix
{
struct ControlServerTestAccess
{
    static bool serve (ControlServer& s, ControlServer::Connection& c) { return s.serve (c, true); }
    static bool deliverHeavyJob (ControlServer& s, ControlServer::Connection& c) { return s.deliverHeavyJob (c); }
    static void close (ControlServer& s, ControlServer::Connection& c) { s.closeConnection (c); }
    static bool flushOutbox (ControlServer::Connection& c) { return ControlServer::flushOutbox (c); }
};
} // namespace orvantix

namespace
{
using Access = orvantix::ControlServerTestAccess;

// The message loop on a thread of its own.
class MessageLoop
{
public:
    MessageLoop()
    {
        std::promise<void> ready;
        thread = std::thread ([&ready] {
            juce::ScopedJuceInitialiser_GUI juce;
            ready.set_value();
            juce::MessageManager::getInstance()->runDispatchLoop();
        });
        ready.get_future().wait();
    }

    void stop()
    {
        juce::MessageManager::callAsync ([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
        thread.join();
    }

    template <typename Fn>
    void run (Fn&& fn)
    {
        juce::WaitableEvent done;
        juce::MessageManager::callAsync ([&] {
            fn();
            done.signal();
        });
        done.wait();
    }

private:
    std::thread thread;
};

void keepToTheEngine (orvantix::CommandTable& commands);

// One engine and one server for the whole run: an engine takes tens of milliseconds to build, mostly
// its automation lanes. Each input gets a connection of its own and starts from an engine that the
// previous input's devices and session have been taken out of, by the program's own unload and
// set_session.
struct Harness
{
    Harness()
    {
        for (auto* name : { "HOME", "XDG_CONFIG_HOME", "TMPDIR" })
            ::setenv (name, scratch.folder.getFullPathName().toRawUTF8(), 1);
        // A relative render path is taken from the working directory: it lands in the scratch folder too.
        scratch.folder.setAsCurrentWorkingDirectory();
        loop.run ([this] { engine = std::make_unique<HostEngine>(); });
        server = std::make_unique<ControlServer> (&engine->controllers(), 0);
        keepToTheEngine (server->commands());
    }

    void reset()
    {
        // A render the previous input started runs on a job thread of its own and may outlast its connection by
        // a few blocks, or not have begun yet when the connection closes; the session refuses changes while it
        // runs. Every render job is cancelled and waited for here, off the message thread, which a render may
        // still need.
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (20);
             (server->renderJobsRunning() > 0 || engine->renders().running()) && std::chrono::steady_clock::now() < until;)
        {
            engine->renderer().requestCancel();
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        require (server->renderJobsRunning() == 0 && ! engine->renders().running(), "a cancelled render ends");
        loop.run ([this] {
            engine->stop();
            for (const auto& id : engine->slots().instanceIds())
                engine->slots().unloadPlugin (id);
            engine->slots().clearPluginQuarantine ({});
            const auto refusal = engine->setSession (juce::JSON::parse ("{\"version\":2}"));
            if (refusal.isNotEmpty())
                std::fprintf (stderr, "set_session: %s\n", refusal.toRawUTF8());
            require (refusal.isEmpty(), "the empty session applies");
        });
    }

    // Before the framework's own statics go at exit, while the message loop can still run.
    void shutDown()
    {
        server.reset();
        loop.run ([this] { engine.reset(); });
        loop.stop();
        scratch.folder.deleteRecursively();
    }

    orvantix::fuzz::ScratchFolder scratch { "control-request" };
    MessageLoop loop;
    std::unique_ptr<HostEngine> engine;
    std::unique_ptr<ControlServer> server;
};

Harness& harness()
{
    // Never destroyed: shutDown runs from an exit handler registered once the framework is up, so it
    // comes before the framework's statics are destroyed.
    static Harness* h = [] {
        auto* made = new Harness();
        std::atexit ([] { harness().shutDown(); });
        return made;
    }();
    return *h;
}

// The commands this harness does not run, as the module comment says.
void keepToTheEngine (orvantix::CommandTable& commands)
{
    for (auto* name : { "set_device", "set_channel_config", "list_devices", "scan_plugins", "open_editor", "close_editor_instance" })
        commands.setJobBody (name, {});
    for (auto* name : { "quit", "close_editor" })
        commands.find (name)->postedBody = {};

    // Built-in devices load; an external plug-in only when its file does not exist, which runs the
    // loader's refusals but never opens outside code.
    auto load = commands.find ("load_plugin")->jobBody;
    commands.setJobBody ("load_plugin", [load] (EngineControllers* controls, const juce::var& args, orvantix::AsyncReply& reply) {
        const auto path = args["path"].toString();
        if (! path.startsWithIgnoreCase ("builtin:") && path.isNotEmpty()
            && juce::File::getCurrentWorkingDirectory().getChildFile (path).exists())
        {
            reply.error = "load_plugin: not available yet";
            return;
        }
        load (controls, args, reply);
    });
}

void makeNonBlockingPair (int fds[2])
{
    require (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0, "socket pair");
    const int bytes = 4 * 1024 * 1024;
    for (int i = 0; i < 2; ++i)
    {
        ::setsockopt (fds[i], SOL_SOCKET, SO_SNDBUF, &bytes, sizeof (bytes));
        ::setsockopt (fds[i], SOL_SOCKET, SO_RCVBUF, &bytes, sizeof (bytes));
    }
}

int pendingBytes (int fd)
{
    int n = 0;
    ::ioctl (fd, FIONREAD, &n);
    return n;
}

void drain (int fd, std::string& into)
{
    char buffer[65536];
    for (;;)
    {
        const auto n = ::recv (fd, buffer, sizeof (buffer), 0);
        if (n <= 0)
            return;
        into.append (buffer, (size_t) n);
    }
}

// JSON's grammar lets an escape name half of a surrogate pair on its own, and a request may carry one
// (the framing lets encoded surrogates pass), but the strict reader refuses it: such escapes become
// blanks before the reply is read.
std::string withSurrogateEscapesBlanked (const std::string& line)
{
    std::string out;
    for (size_t i = 0; i < line.size(); ++i)
    {
        if (line[i] != '\\' || i + 1 >= line.size())
        {
            out += line[i];
            continue;
        }
        const bool surrogate = line[i + 1] == 'u' && i + 5 < line.size() && (line[i + 2] == 'd' || line[i + 2] == 'D')
                               && std::string ("89abcdefABCDEF").find (line[i + 3]) != std::string::npos;
        out += surrogate ? std::string ("\\u0020") : line.substr (i, 2);
        i += surrogate ? 5 : 1;
    }
    return out;
}

void checkReplies (const std::string& replies, size_t requestLines)
{
    require (replies.empty() || replies.back() == '\n', "every reply ends its line");
    size_t count = 0;
    for (size_t start = 0; start < replies.size();)
    {
        const auto end = replies.find ('\n', start);
        const auto line = replies.substr (start, end - start);
        start = end + 1;
        ++count;
        const auto reply = nlohmann::json::parse (withSurrogateEscapesBlanked (line), nullptr, false);
        if (! reply.is_object())
            std::fprintf (stderr, "reply: %s\n", line.c_str());
        require (reply.is_object(), "a reply is one JSON object");
        require (reply.contains ("ok") && reply["ok"].is_boolean(), "a reply says ok");
        if (! reply["ok"].get<bool>())
            require (reply.contains ("error") && reply["error"].is_string(), "a failure carries its error text");
    }
    require (count <= requestLines, "no more replies than request lines");
}
} // namespace

// The engine's threads allocate and free beside every input, so libFuzzer's leak check after an input
// (run whenever an input's mallocs and frees do not pair up) would scan the whole heap nearly every
// time; leaks are still reported when the run ends.
extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv)
{
    static std::vector<char*> arguments;
    arguments.assign (*argv, *argv + *argc);
    static char noLeakCheckPerInput[] = "-detect_leaks=0";
    arguments.insert (arguments.begin() + 1, noLeakCheckPerInput);
    arguments.push_back (nullptr);
    *argc = (int) arguments.size() - 1;
    *argv = arguments.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    auto& h = harness();
    h.reset();
    auto& server = h.server;

    int fds[2];
    makeNonBlockingPair (fds);
    ControlServer::Connection connection;
    connection.socket = std::make_unique<orvantix::TcpSocket> (fds[0]);
    const int client = fds[1];

    std::string replies;
    size_t sent = 0;
    bool open = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    while (open)
    {
        if (sent < size)
        {
            const auto n = ::send (client, data + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += (size_t) n;
        }
        // A read holding a long line is served once the server's line worker has prepared it.
        if (pendingBytes (fds[0]) > 0 || connection.preparedRead != nullptr)
            open = Access::serve (*server, connection) && ! connection.closeRequested;
        else if (connection.heavyJob != nullptr)
        {
            // The next request waits for the heavy one, as a client waiting for its reply would.
            require (std::chrono::steady_clock::now() < deadline, "a heavy job finishes within a minute");
            if (! Access::deliverHeavyJob (*server, connection))
                std::this_thread::sleep_for (std::chrono::microseconds (100));
        }
        else if (sent == size)
            break;
        Access::flushOutbox (connection);
        drain (client, replies);
    }
    while (Access::flushOutbox (connection))
        drain (client, replies);
    drain (client, replies);
    Access::close (*server, connection);
    ::close (client);

    size_t requestLines = 0;
    for (size_t i = 0; i < size; ++i)
        requestLines += data[i] == '\n' ? 1 : 0;
    checkReplies (replies, requestLines);
    return 0;
}
