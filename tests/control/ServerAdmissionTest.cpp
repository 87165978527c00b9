// An in-process control server with slow command bodies standing in for real ones, driven over TCP: heavy-job
// admission, message-thread time-outs, and what closing a connection cancels.

#include "control/CommandTable.h"
#include "support/HostProcess.h"
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace orvantix;
using namespace orvantix::test;

namespace
{
// A gate the slow bodies wait at until the test opens it.
struct Gate
{
    std::atomic<bool> open { false };
    void wait() const { waitUntil ([this] { return open.load(); }); }
};

class InProcessServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server = std::make_unique<ControlServer> (nullptr, 0);
        auto& b = server->commands();

        // A render that marks itself started and runs until the gate opens or it is cancelled. One that waits for
        // another render notes when its connection has gone.
        auto render = [this] (EngineControllers*, const juce::var& args, ControlServer::HeavyJob& job) {
            bodiesStarted.fetch_add (1);
            const bool owns = ! (bool) args.getProperty ("waitsForAnother", false);
            if (owns)
                job.renderStarted.store (true);
            while (! gate.open.load() && ! (owns && renderCancelled.load()))
            {
                if (! owns && job.abandoned.load())
                    waiterAbandoned.store (true);
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
            }
            return ControlServer::makeOk (juce::var(), job.requestId);
        };
        b.setHeavyBody ("bounce", render);
        b.setHeavyBody ("freeze_track", render);
        b.setHeavyBody ("set_session", [this] (EngineControllers*, const juce::var&, ControlServer::HeavyJob& job) {
            bodiesStarted.fetch_add (1);
            gate.wait();
            return ControlServer::makeOk (juce::var(), job.requestId);
        });
        b.setRenderCancel ([this] (EngineControllers*) { renderCancelled.store (true); ++cancelRenderCalls; });
        b.setAnalysisCancel ([this] (EngineControllers*, juce::uint64 id) {
            std::lock_guard<std::mutex> g (analysesLock);
            cancelledAnalyses.push_back (id);
        });
        b.setInlineBody ("analyze_sample", [] (ControlServer&, ControlServer::Connection* c, const CommandRequest& req) {
            c->analysisJobIds.push_back ((juce::uint64) req.integer64 ("jobId"));
            return req.ok();
        });
        // Held until the test has seen the time-out reply, so that it finishes after it however slow the machine.
        b.setJobBody ("stop", [this] (EngineControllers*, const juce::var&, AsyncReply&) {
            lateJobGate.wait();
            lateJobRan.store (true);
        });
        b.setJobBody ("list_devices", [] (EngineControllers*, const juce::var&, AsyncReply& r) {
            juce::Array<juce::var> devices { "a", "b" };
            r.payload = devices;
        });

        b.setInlineBody ("set_sandbox", [] (ControlServer&, ControlServer::Connection*, const CommandRequest&) -> juce::String {
            throw std::bad_alloc();
        });
        b.setJobBody ("set_note_target", [] (EngineControllers*, const juce::var&, AsyncReply&) { throw std::bad_alloc(); });

        ASSERT_TRUE (server->startListening());
        port = server->getBoundPort();
        ASSERT_GT (port, 0);
    }

    void TearDown() override
    {
        gate.open.store (true);
        lateJobGate.open.store (true);
        server.reset();
    }

    std::unique_ptr<LineClient> connect()
    {
        auto c = std::make_unique<LineClient>();
        EXPECT_TRUE (c->connect (port));
        return c;
    }

    std::unique_ptr<ControlServer> server;
    int port = 0;
    Gate gate;
    Gate lateJobGate;
    std::atomic<bool> renderCancelled { false };
    std::atomic<int> cancelRenderCalls { 0 };
    std::mutex analysesLock;
    std::vector<juce::uint64> cancelledAnalyses;
    std::atomic<bool> lateJobRan { false };
    std::atomic<int> bodiesStarted { 0 };      // heavy bodies that began to run, so their jobs were admitted
    std::atomic<bool> waiterAbandoned { false };
};
} // namespace

TEST_F (InProcessServer, HeavyCommandsAreAdmittedOnePerConnectionAndTwoInFlight)
{
    auto a = connect(), b = connect(), c = connect();

    ASSERT_TRUE (a->sendLine (R"({"cmd":"set_session","session":{},"requestId":"a1"})"));
    // While a's job is pending, every heavy command of a is refused with the same text; others are served.
    std::string line;
    for (const char* cmd : { "set_session", "bounce", "load_plugin", "open_editor", "analyze_sample" })
    {
        ASSERT_TRUE (a->sendLine (std::string (R"({"cmd":")") + cmd + R"(","requestId":"busy"})"));
        ASSERT_TRUE (a->readLine (line));
        EXPECT_EQ (line, R"({"ok": false, "error": "bounce in progress", "code": "heavy_busy", "requestId": "busy"})") << cmd;
    }
    EXPECT_EQ (a->request (R"({"cmd":"ping","requestId":3})")["requestId"], juce::var (3));

    ASSERT_TRUE (b->sendLine (R"({"cmd":"freeze_track","requestId":"b1"})"));
    ASSERT_TRUE (waitUntil ([this] { return bodiesStarted.load() == 2; })); // a's and b's jobs hold both slots
    ASSERT_TRUE (c->sendLine (R"({"cmd":"bounce","requestId":"c1"})"));
    ASSERT_TRUE (c->readLine (line));
    EXPECT_EQ (line, R"({"ok": false, "error": "overload", "code": "heavy_backpressure", "requestId": "c1"})");
    EXPECT_EQ (c->request (R"({"cmd":"ping","requestId":4})")["requestId"], juce::var (4));

    gate.open.store (true);
    ASSERT_TRUE (a->readLine (line));
    EXPECT_EQ (line, R"({"ok": true, "requestId": "a1"})");
    ASSERT_TRUE (b->readLine (line));
    EXPECT_EQ (line, R"({"ok": true, "requestId": "b1"})");
    EXPECT_EQ (c->request (R"({"cmd":"bounce","requestId":"c2"})")["ok"], juce::var (true));
}

TEST_F (InProcessServer, MessageThreadJobTimesOutAndStillTakesEffect)
{
    auto a = connect();
    std::string line;
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE (a->sendLine (R"({"cmd":"stop","requestId":1})"));
    ASSERT_TRUE (a->readLine (line, std::chrono::seconds (15)));
    EXPECT_GE (std::chrono::steady_clock::now() - sent, std::chrono::milliseconds (2900)) << "the wait ends at 3 s, not sooner";
    EXPECT_EQ (line, R"({"ok": false, "error": "stop timed out", "requestId": 1})");
    EXPECT_FALSE (lateJobRan.load());
    lateJobGate.open.store (true);
    // Pings keep the connection from idling out while the late job finishes, and show it is still served.
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
         ! lateJobRan.load() && std::chrono::steady_clock::now() < deadline;)
    {
        EXPECT_EQ (a->request (R"({"cmd":"ping","requestId":5})")["requestId"], juce::var (5));
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    EXPECT_TRUE (lateJobRan.load());

    // A reply the dispatcher builds itself carries the requestId too.
    ASSERT_TRUE (a->sendLine (R"({"cmd":"list_devices","requestId":2})"));
    ASSERT_TRUE (a->readLine (line));
    EXPECT_EQ (line, R"({"ok": true, "devices": ["a", "b"], "requestId": 2})");
}

TEST_F (InProcessServer, ClosingAConnectionCancelsOnlyItsOwnWork)
{
    auto a = connect(), b = connect();
    EXPECT_EQ (a->request (R"({"cmd":"analyze_sample","jobId":42})")["ok"], juce::var (true));
    EXPECT_EQ (a->request (R"({"cmd":"analyze_sample","jobId":43})")["ok"], juce::var (true));
    ASSERT_TRUE (a->sendLine (R"({"cmd":"bounce","requestId":"a"})"));
    ASSERT_TRUE (b->sendLine (R"({"cmd":"freeze_track","waitsForAnother":true,"requestId":"b"})"));

    // b's job never started a render of its own: closing b must leave a's bounce running.
    b->close();
    ASSERT_TRUE (waitUntil ([this] { return waiterAbandoned.load(); })); // the server has dealt with b's close
    EXPECT_EQ (cancelRenderCalls.load(), 0);

    a->close();
    EXPECT_TRUE (waitUntil ([this] { return cancelRenderCalls.load() > 0; }));
    EXPECT_EQ (cancelRenderCalls.load(), 1);
    {
        std::lock_guard<std::mutex> g (analysesLock);
        EXPECT_EQ (cancelledAnalyses, (std::vector<juce::uint64> { 42, 43 }));
    }

    // Both heavy slots were given back by the closes.
    auto d = connect(), e = connect();
    ASSERT_TRUE (d->sendLine (R"({"cmd":"set_session","requestId":"d"})"));
    ASSERT_TRUE (e->sendLine (R"({"cmd":"freeze_track","waitsForAnother":true,"requestId":"e"})"));
    ASSERT_TRUE (waitUntil ([this] { return bodiesStarted.load() == 4; })); // both admitted while the gate is shut
    gate.open.store (true);
    std::string line;
    ASSERT_TRUE (d->readLine (line));
    EXPECT_EQ (line, R"({"ok": true, "requestId": "d"})");
    ASSERT_TRUE (e->readLine (line));
    EXPECT_EQ (line, R"({"ok": true, "requestId": "e"})");
}

TEST_F (InProcessServer, ACommandOutOfMemoryFailsAndTheServerGoesOn)
{
    auto a = connect();
    std::string line;
    for (const char* cmd : { "set_sandbox", "set_note_target" })
    {
        ASSERT_TRUE (a->sendLine (std::string (R"({"cmd":")") + cmd + R"(","requestId":1})"));
        ASSERT_TRUE (a->readLine (line)) << cmd;
        EXPECT_EQ (line, R"({"ok": false, "error": "out of memory", "requestId": 1})") << cmd;
    }
    EXPECT_EQ (a->request (R"({"cmd":"ping","requestId":2})")["requestId"], juce::var (2));
}

// A peer that trickles bytes without ever ending its line is closed once the line is older than the limit, however
// often its bytes reset the idle count; a peer whose lines do end stays.
TEST (ServerPartialLines, ALineThatNeverEndsClosesItsConnectionAtTheLimit)
{
    ControlServer server (nullptr, 0);
    constexpr int limitMs = 400;
    server.setPartialLineLimitForTests (limitMs);
    ASSERT_TRUE (server.startListening());

    LineClient trickler, talker;
    ASSERT_TRUE (trickler.connect (server.getBoundPort()));
    ASSERT_TRUE (talker.connect (server.getBoundPort()));

    const auto firstByte = std::chrono::steady_clock::now();
    std::atomic<bool> stop { false };
    std::thread trickle ([&] {
        const std::string line = R"({"cmd":"ping","requestId":1,"pad":")" + std::string (400, 'x');
        for (size_t i = 0; i < line.size() && ! stop.load() && trickler.sendRaw (line.substr (i, 1)); ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
    });

    bool talkerAnswered = true;
    while (std::chrono::steady_clock::now() - firstByte < std::chrono::milliseconds (3 * limitMs))
    {
        std::string reply;
        talkerAnswered = talkerAnswered && talker.sendLine (R"({"cmd":"ping","requestId":2})") && talker.readLine (reply)
                         && reply == R"({"ok": true, "requestId": 2})";
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    EXPECT_TRUE (trickler.waitForClose (std::chrono::seconds (10)));
    EXPECT_GE (std::chrono::steady_clock::now() - firstByte, std::chrono::milliseconds (limitMs));
    stop.store (true);
    trickle.join();
    EXPECT_TRUE (talkerAnswered);
}
