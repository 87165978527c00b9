// No connection waits for another's work: while a command of one connection waits for the message thread or for a
// lock, every other connection is answered, and the waiting connection's replies keep the order of its requests. In
// process with held command bodies, and against the real program with a sample decode held open.

#include "control/CommandTable.h"
#include "support/HostProcess.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace orvantix;
using namespace orvantix::test;

namespace
{
using Clock = std::chrono::steady_clock;

double msSince (Clock::time_point t) { return std::chrono::duration<double, std::milli> (Clock::now() - t).count(); }

// The reply times (ms) of pings sent one after another on `client`, 20 ms apart, for `span`; a ping unanswered
// within `timeout` counts as that long.
std::vector<double> pingTimes (LineClient& client, std::chrono::milliseconds span, std::chrono::milliseconds timeout)
{
    std::vector<double> times;
    const auto until = Clock::now() + span;
    for (int i = 0; Clock::now() < until; ++i)
    {
        const auto sent = Clock::now();
        const auto reply = client.request (R"({"cmd":"ping","requestId":)" + std::to_string (i) + "}", timeout);
        times.push_back (reply["requestId"] == juce::var (i) ? msSince (sent) : (double) timeout.count());
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    return times;
}

double median (std::vector<double> v)
{
    std::sort (v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

class WaitingServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server = std::make_unique<ControlServer> (nullptr, 0);
        auto& table = server->commands();
        // A message-thread job (8 s wait) held until the test lets it go.
        table.setJobBody ("set_device", [this] (EngineControllers*, const juce::var&, AsyncReply&) {
            jobStarted.store (true);
            while (! release.load())
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
        });
        // An inline command that takes a lock the test holds.
        table.find ("record_automation")->lockOf = [this] (EngineControllers*) { return &heldLock; };
        table.setInlineBody ("record_automation", [this] (ControlServer&, ControlServer::Connection*, const CommandRequest& req) {
            bool freeElsewhere = false;
            std::thread other ([&] {
                if ((freeElsewhere = heldLock.try_lock()))
                    heldLock.unlock();
            });
            other.join();
            ranWithLock.store (! freeElsewhere);
            return req.ok();
        });
        ASSERT_TRUE (server->startListening());
    }

    void TearDown() override
    {
        release.store (true);
        server.reset();
    }

    std::unique_ptr<LineClient> connect()
    {
        auto c = std::make_unique<LineClient>();
        EXPECT_TRUE (c->connect (server->getBoundPort()));
        return c;
    }

    std::unique_ptr<ControlServer> server;
    std::atomic<bool> release { false }, jobStarted { false }, ranWithLock { false };
    platform::RecursivePriorityMutex heldLock;
};
} // namespace

// The job is held far longer than any ping may take: without the server serving other connections meanwhile, every
// ping would wait until the test lets the job go.
TEST_F (WaitingServer, AConnectionWaitingForTheMessageThreadHoldsUpNoOtherConnection)
{
    auto waiting = connect(), other = connect();
    ASSERT_TRUE (waiting->sendRaw (R"({"cmd":"set_device","requestId":"job"})" "\n" R"({"cmd":"ping","requestId":"after"})" "\n"));
    ASSERT_TRUE (waitUntil ([this] { return jobStarted.load(); }));

    const auto times = pingTimes (*other, std::chrono::seconds (2), std::chrono::milliseconds (2500));
    EXPECT_LT (*std::max_element (times.begin(), times.end()), 1000.0) << "a ping waited for another connection's job";
    EXPECT_LT (median (times), 50.0);

    // Nothing of the waiting connection is answered before its job, and its ping comes after the job's reply.
    std::string line;
    EXPECT_FALSE (waiting->readLine (line, std::chrono::milliseconds (100)));
    release.store (true);
    ASSERT_TRUE (waiting->readLine (line, std::chrono::seconds (10)));
    EXPECT_EQ (line, R"({"ok": true, "requestId": "job"})");
    ASSERT_TRUE (waiting->readLine (line, std::chrono::seconds (10)));
    EXPECT_EQ (line, R"({"ok": true, "requestId": "after"})");
}

TEST_F (WaitingServer, AnInlineCommandWhoseLockIsBusyWaitsAloneForIt)
{
    auto waiting = connect(), other = connect();
    {
        const std::lock_guard<platform::RecursivePriorityMutex> held (heldLock);
        ASSERT_TRUE (waiting->sendRaw (R"({"cmd":"record_automation","requestId":"rec"})" "\n" R"({"cmd":"ping","requestId":"after"})" "\n"));
        const auto times = pingTimes (*other, std::chrono::seconds (2), std::chrono::milliseconds (2500));
        EXPECT_LT (*std::max_element (times.begin(), times.end()), 1000.0) << "a ping waited for another connection's lock";
        std::string line;
        EXPECT_FALSE (waiting->readLine (line, std::chrono::milliseconds (100)));
    }
    std::string line;
    ASSERT_TRUE (waiting->readLine (line, std::chrono::seconds (10)));
    EXPECT_EQ (line, R"({"ok": true, "requestId": "rec"})");
    EXPECT_TRUE (ranWithLock.load()) << "the body ran without the lock it takes";
    ASSERT_TRUE (waiting->readLine (line, std::chrono::seconds (10)));
    EXPECT_EQ (line, R"({"ok": true, "requestId": "after"})");

    // With the lock free the command runs at once, in its turn.
    EXPECT_EQ (waiting->request (R"({"cmd":"record_automation","requestId":2})")["requestId"], juce::var (2));
}

namespace
{
// Holds the write end of a named pipe that the program takes for a sample file: its open blocks until the test
// opens the pipe, and its read then waits for bytes the test never writes, until the test lets go. Each later open
// of the pipe by the program is answered with the end of the file at once, so it reads as a file that cannot be
// decoded.
class HeldPipe
{
public:
    explicit HeldPipe (const juce::File& path) : path (path.getFullPathName().toStdString())
    {
        made = ::mkfifo (this->path.c_str(), 0600) == 0;
        holder = std::thread ([this] {
            writeEnd = ::open (this->path.c_str(), O_WRONLY);   // returns once the program opens the pipe
            opened.store (writeEnd >= 0);
            while (! letGo.load())
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
            if (writeEnd >= 0)
                ::close (writeEnd);
            while (! stop.load())
            {
                // A reader waiting in its open lets this open succeed; closing at once ends its file.
                if (const int fd = ::open (this->path.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0)
                    ::close (fd);
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
            }
        });
    }
    ~HeldPipe()
    {
        letGo.store (true);
        stop.store (true);
        if (! opened.load())
            if (const int fd = ::open (path.c_str(), O_RDONLY | O_NONBLOCK); fd >= 0)   // frees the holder's blocking open
                ::close (fd);
        holder.join();
        ::unlink (path.c_str());
    }

    bool made = false;
    std::atomic<bool> opened { false }, letGo { false };

private:
    std::string path;
    int writeEnd = -1;
    std::atomic<bool> stop { false };
    std::thread holder;
};
} // namespace

// set_session reads a sample whose decode the test holds open, so the message thread is busy with it for seconds;
// another connection's set_mixer waits for the message thread meanwhile, and a third connection's pings are answered
// all along. The waiting connection's own ping comes after its set_mixer's reply.
TEST (WaitingEndToEnd, APingIsAnsweredWhileAnotherConnectionsSetMixerWaitsOnAHeldDecode)
{
    HostProcess host;
    ASSERT_TRUE (host.start ({ "--port", "0", "--no-editor" }));
    const int port = host.waitForReady();
    ASSERT_GT (port, 0) << host.stderrText();
    LineClient applying, mixing, pinging;
    ASSERT_TRUE (applying.connect (port));
    for (int i = 0; i < 20 && applying.request (R"({"cmd":"status"})", std::chrono::seconds (15))["ok"] != juce::var (true); ++i)
        ;

    TempFolder folder;
    HeldPipe pipe (folder.dir.getChildFile ("held.wav"));
    ASSERT_TRUE (pipe.made);
    const auto session = R"({"cmd":"set_session","requestId":"apply","session":{"version":2,"tracks":[)"
                         R"({"id":"t1","mixer":{"gain":0.5},"clips":[{"id":"c1","lengthBeats":4,"path":")"
                         + folder.dir.getChildFile ("held.wav").getFullPathName().toStdString() + R"("}]}]}})";
    ASSERT_TRUE (applying.sendLine (session));
    ASSERT_TRUE (waitUntil ([&pipe] { return pipe.opened.load(); })) << "the program never opened the sample";

    ASSERT_TRUE (mixing.connect (port));
    ASSERT_TRUE (mixing.sendRaw (R"({"cmd":"set_mixer","mixer":{"tracks":[{"id":"t1","gain":0.25}]},"requestId":"mix"})" "\n"
                                 R"({"cmd":"ping","requestId":"after"})" "\n"));
    ASSERT_TRUE (pinging.connect (port));
    // Two seconds of pings while the decode is held (set_mixer waits 3 s); without the server serving them, the
    // first would wait for it until set_mixer ran out of time.
    const auto times = pingTimes (pinging, std::chrono::seconds (2), std::chrono::milliseconds (2500));
    std::string line;
    EXPECT_FALSE (mixing.readLine (line, std::chrono::milliseconds (1))) << "set_mixer answered while the apply ran";
    pipe.letGo.store (true);

    EXPECT_LT (*std::max_element (times.begin(), times.end()), 500.0) << "a ping waited for another connection's set_mixer";
    EXPECT_LT (median (times), 50.0);

    ASSERT_TRUE (mixing.readLine (line, std::chrono::seconds (20)));
    EXPECT_EQ (line, R"({"ok": true, "requestId": "mix"})");
    ASSERT_TRUE (mixing.readLine (line, std::chrono::seconds (20)));
    EXPECT_EQ (line, R"({"ok": true, "requestId": "after"})");
    ASSERT_TRUE (applying.readLine (line, std::chrono::seconds (30)));
    EXPECT_EQ (parseJson (line)["ok"], juce::var (true)) << line;
    EXPECT_EQ (host.stderrText().find ("[thread-contract]"), std::string::npos);
}
