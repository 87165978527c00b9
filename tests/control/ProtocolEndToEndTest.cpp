// The wire protocol of the real orvantix-host: envelope, framing, limits, coalescing, idle closing, cross-protocol
// requests and a peer that vanishes mid-reply.

#include "support/HostProcess.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

using namespace orvantix::test;

namespace
{
class HostProtocol : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (host.start ({ "--port", "0", "--no-editor" }));
        port = host.waitForReady();
        ASSERT_GT (port, 0) << host.stderrText();
    }

    // The shared client connects on first use: a connection left silent for half a second is closed by design.
    LineClient& conn()
    {
        if (client.fd() < 0)
            EXPECT_TRUE (client.connect (port));
        return client;
    }

    std::string exchange (const std::string& line)
    {
        std::string reply;
        if (! conn().sendLine (line) || ! client.readLine (reply))
            return "<no reply>";
        return reply;
    }

    HostProcess host;
    int port = 0;
    LineClient client;
};

std::string pingWithPadding (const std::string& requestId, size_t totalBytes)
{
    const std::string head = R"({"cmd":"ping","requestId":)" + requestId + R"(,"pad":")";
    const std::string tail = R"("})";
    return head + std::string (totalBytes - head.size() - tail.size(), 'x') + tail;
}

// A ping padded with 4,000 arrays nested 500 deep: about 4 MB at a depth of 502, inside both limits, and far slower
// to parse than to receive.
std::string deeplyNestedPing (int requestId)
{
    static const std::string pad = [] {
        const std::string nested = std::string (500, '[') + "1" + std::string (500, ']');
        std::string joined;
        joined.reserve (4000 * (nested.size() + 1));
        for (int i = 0; i < 4000; ++i)
            joined += (i > 0 ? "," : "") + nested;
        return joined;
    }();
    return R"({"cmd":"ping","requestId":)" + std::to_string (requestId) + R"(,"pad":[)" + pad + "]}";
}
} // namespace

TEST_F (HostProtocol, EnvelopeEchoesRequestIdAndNamesFailures)
{
    const std::pair<std::string, std::string> cases[] = {
        { R"({"cmd":"ping","requestId":7})", R"({"ok": true, "requestId": 7})" },
        { R"({"cmd":"ping","requestId":"a-1"})", R"({"ok": true, "requestId": "a-1"})" },
        { R"({"cmd":"ping","requestId":{"k":[1,2]}})", R"({"ok": true, "requestId": {"k": [1, 2]}})" },
        { R"({"cmd":"ping","requestId":[true]})", R"({"ok": true, "requestId": [true]})" },
        { R"({"cmd":"ping","requestId":null})", R"({"ok": true})" },
        { R"({"cmd":"ping"})", R"({"ok": true})" },
        { R"([{"cmd":"ping","requestId":1}])", R"({"ok": false, "error": "expected json object"})" },
        { R"(42)", R"({"ok": false, "error": "expected json object"})" },
        { R"(null)", R"({"ok": false, "error": "expected json object"})" },
        { R"({"cmd":"ping","requestId":3)", R"({"ok": false, "error": "expected json object"})" },
        // A minus sign that starts no number: the parser underneath read "-&1" as 99, and a trailing one past the line.
        { R"({"cmd":"set_gain","gain":-&1})", R"({"ok": false, "error": "expected json object"})" },
        { R"({"cmd":"set_gain","gain":-)", R"({"ok": false, "error": "expected json object"})" },
        { R"({"requestId":7})", R"({"ok": false, "error": "unknown cmd: ", "requestId": 7})" },
        { R"({"cmd":"PING","requestId":1})", R"({"ok": false, "error": "unknown cmd: PING", "requestId": 1})" },
        { R"({"cmd":5})", R"({"ok": false, "error": "unknown cmd: 5"})" },
        // Beyond the 64-bit range a requestId keeps its digits and its type, on both sides and nested in JSON.
        { R"({"cmd":"ping","requestId":9223372036854775808})", R"({"ok": true, "requestId": 9223372036854775808})" },
        { R"({"cmd":"ping","requestId":-9223372036854775809})", R"({"ok": true, "requestId": -9223372036854775809})" },
        { R"({"cmd":"ping","requestId":123456789012345678901234567890})", R"({"ok": true, "requestId": 123456789012345678901234567890})" },
        { R"({"cmd":"ping","requestId":9223372036854775807})", R"({"ok": true, "requestId": 9223372036854775807})" },
        // Leading zeros, which the parser reads but a JSON number may not carry, are not written back.
        { R"({"cmd":"ping","requestId":000016425720368547758107})", R"({"ok": true, "requestId": 16425720368547758107})" },
        { R"({"cmd":"ping","requestId":-0009223372036854775809})", R"({"ok": true, "requestId": -9223372036854775809})" },
        { R"({"cmd":"nope","requestId":18446744073709551616})", R"({"ok": false, "error": "unknown cmd: nope", "requestId": 18446744073709551616})" },
        // A long line's requestId is written out ahead of its reply, in the same form.
        { R"({"cmd":"ping","requestId":{"k":[1,2.5,"x",null],"n":1e300},"pad":")" + std::string (20000, 'p') + R"("})",
          R"({"ok": true, "requestId": {"k": [1, 2.5, "x", null], "n": 1.0e300}})" },
        { R"({"cmd":"nope","requestId":18446744073709551616,"pad":")" + std::string (20000, 'p') + R"("})",
          R"({"ok": false, "error": "unknown cmd: nope", "requestId": 18446744073709551616})" },
    };
    for (auto& [request, expected] : cases)
        EXPECT_EQ (exchange (request), expected) << request;
}

TEST_F (HostProtocol, NumbersHeldAsFloatsAreWrittenWithTheirOwnDigits)
{
    // The engine holds the gain and the tempo as floats; a reply writes the digits the client sent.
    ASSERT_EQ (exchange (R"({"cmd":"set_gain","gain":0.85})"), R"({"ok": true})");
    ASSERT_EQ (exchange (R"({"cmd":"set_bpm","bpm":133.3})"), R"({"ok": true})");
    const auto report = exchange (R"({"cmd":"status_lite"})");
    EXPECT_NE (report.find (R"("gain": 0.85,)"), std::string::npos) << report;
    EXPECT_NE (report.find (R"("bpm": 133.3,)"), std::string::npos) << report;
    EXPECT_EQ (report.find ("0000000"), std::string::npos) << report;
}

TEST_F (HostProtocol, DeepNestingIsRefusedWithoutCrashing)
{
    // Exactly the longest line accepted, all "[": parsing it recursively would overflow the stack.
    EXPECT_EQ (exchange (std::string (4194304, '[')), R"({"ok": false, "error": "json nesting too deep", "code": "max_json_depth"})");
    EXPECT_EQ (exchange (std::string (513, '{')), R"({"ok": false, "error": "json nesting too deep", "code": "max_json_depth"})");

    std::string deepButAllowed = R"({"cmd":"ping","requestId":)" + std::string (500, '[') + std::string (500, ']') + "}";
    EXPECT_EQ (parseJson (exchange (deepButAllowed))["ok"], juce::var (true));
    // Brackets inside strings are text, not nesting.
    EXPECT_EQ (exchange (R"({"cmd":"ping","requestId":")" + std::string (2000, '[') + R"("})").substr (0, 12), R"({"ok": true,)");
    EXPECT_TRUE (host.isRunning());
}

TEST_F (HostProtocol, FramingOfLineEndsBlanksAndCarriageReturns)
{
    ASSERT_TRUE (conn().sendRaw ("{\"cmd\":\"ping\",\"requestId\":1}\r\n"));
    ASSERT_TRUE (client.sendRaw ("   \t \n\n\r\n"));
    ASSERT_TRUE (client.sendRaw ("{\"cmd\":\"pi\rng\",\"requestId\":2}\n"));
    ASSERT_TRUE (client.sendRaw ("{\"cmd\":\"ping\",")); // the rest arrives in a later read
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
    ASSERT_TRUE (client.sendRaw ("\"requestId\":3}\n"));

    const auto lines = client.readLines (3);
    ASSERT_EQ (lines.size(), 3u);
    EXPECT_EQ (lines[0], R"({"ok": true, "requestId": 1})");
    EXPECT_EQ (lines[1], R"({"ok": true, "requestId": 2})");
    EXPECT_EQ (lines[2], R"({"ok": true, "requestId": 3})");
    std::string extra;
    EXPECT_FALSE (client.readLine (extra, std::chrono::milliseconds (200))) << "blank lines must get no reply: " << extra;
}

TEST_F (HostProtocol, LongestLineIsAcceptedAndOneMoreByteRefused)
{
    // Built before the first request: a silent half second would close the connection between them.
    const auto longest = pingWithPadding ("1", 4194304);
    const auto longestWithReturns = pingWithPadding ("2", 4194304) + "\r\r\r"; // carriage returns do not count
    const auto tooLong = pingWithPadding ("3", 4194305);

    EXPECT_EQ (exchange (longest), R"({"ok": true, "requestId": 1})");
    EXPECT_EQ (exchange (longestWithReturns), R"({"ok": true, "requestId": 2})");
    EXPECT_EQ (exchange (tooLong), R"({"ok": false, "error": "request too large", "code": "max_request_size"})");
    EXPECT_EQ (exchange (R"({"cmd":"ping","requestId":4})"), R"({"ok": true, "requestId": 4})");
}

TEST_F (HostProtocol, LongNestedLinesDoNotHoldOtherConnectionsAndKeepTheirOwnOrder)
{
    // One connection sends 20 such lines, each with two small requests behind it in the same write; another pings
    // every 10 ms meanwhile and times each round trip.
    constexpr int bigLines = 20;
    ASSERT_LT (deeplyNestedPing (0).size(), 4194304u);
    std::atomic<bool> busyDone { false };
    std::vector<std::string> busyReplies;
    std::thread busy ([&] {
        LineClient sender;
        if (sender.connect (port))
        {
            for (int i = 0; i < bigLines; ++i)
            {
                const auto small = [i] (int k) { return R"({"cmd":"ping","requestId":")" + std::to_string (i) + "." + std::to_string (k) + "\"}\n"; };
                if (! sender.sendRaw (deeplyNestedPing (i) + "\n" + small (1) + small (2)))
                    break;
            }
            busyReplies = sender.readLines (3 * bigLines, std::chrono::seconds (60));
        }
        else
            ADD_FAILURE() << "the busy client could not connect";
        busyDone.store (true);
    });

    std::vector<double> roundTrips;
    auto& monitor = conn();
    while (! busyDone.load())
    {
        const auto sent = std::chrono::steady_clock::now();
        const auto reply = monitor.request (R"({"cmd":"ping","requestId":"m"})", std::chrono::seconds (10));
        roundTrips.push_back (std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - sent).count());
        if (reply["requestId"] != juce::var ("m"))
        {
            ADD_FAILURE() << "a ping of the monitor went unanswered";
            break;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    busy.join();

    ASSERT_EQ (busyReplies.size(), (size_t) (3 * bigLines));
    for (int i = 0; i < bigLines; ++i)
    {
        EXPECT_EQ (busyReplies[(size_t) (3 * i)], R"({"ok": true, "requestId": )" + std::to_string (i) + "}");
        EXPECT_EQ (busyReplies[(size_t) (3 * i + 1)], R"({"ok": true, "requestId": ")" + std::to_string (i) + ".1\"}");
        EXPECT_EQ (busyReplies[(size_t) (3 * i + 2)], R"({"ok": true, "requestId": ")" + std::to_string (i) + ".2\"}");
    }

    ASSERT_FALSE (roundTrips.empty());
    std::sort (roundTrips.begin(), roundTrips.end());
    const double p99 = roundTrips[(size_t) std::ceil (0.99 * (double) roundTrips.size()) - 1];
    EXPECT_LT (p99, 50.0) << roundTrips.size() << " pings, worst " << roundTrips.back() << " ms";
}

TEST_F (HostProtocol, InvalidUtf8IsRefused)
{
    const std::string refused = R"({"ok": false, "error": "invalid utf-8", "code": "invalid_utf8"})";
    const std::string accepted = R"({"ok": true, "requestId": 9})";
    const std::pair<std::string, std::string> cases[] = {
        { "\xC0\x80", refused },                 // overlong lead
        { "\xC1\xBF", refused },
        { "\xE0\x80\x80", refused },             // overlong three-byte form
        { "\xF0\x80\x80\x80", refused },         // overlong four-byte form
        { "\xF5\x80\x80\x80", refused },         // lead above 0xF4
        { "\xFF", refused },
        { "\x80", refused },                     // stray continuation byte
        { "\xE2\x82", refused },                 // sequence cut short inside the line
        { "\xC3\x28", refused },                 // bad continuation byte
        { "\xED\xA0\x80", accepted },            // encoded surrogate passes the check
        { "\xF4\x90\x80\x80", accepted },        // above U+10FFFF after 0xF4 passes too
        { "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5", accepted },
        // Long lines are checked away from the loop that serves every client, to the same rules.
        { std::string (20000, 'x') + "\xE2\x82", refused },
        { std::string (20000, 'x') + "\xF0\x9F\x8E\xB5", accepted },
    };
    for (auto& [bytes, expected] : cases)
        EXPECT_EQ (exchange (R"({"cmd":"ping","requestId":9,"t":")" + bytes + R"("})"), expected);
    // A sequence that would end past the line's end.
    EXPECT_EQ (exchange ("{\"cmd\":\"ping\"}\xE2"), refused);
}

TEST_F (HostProtocol, NinthConnectionGetsTheFixedLineAndOthersStay)
{
    std::vector<std::unique_ptr<LineClient>> others;
    for (int i = 1; i < 8; ++i)
    {
        others.push_back (std::make_unique<LineClient>());
        ASSERT_TRUE (others.back()->connect (port));
    }
    std::vector<LineClient*> eight { &conn() };
    for (auto& c : others)
        eight.push_back (c.get());

    for (auto* c : eight)
        ASSERT_EQ (c->request (R"({"cmd":"ping"})")["ok"], juce::var (true));

    LineClient ninth;
    ASSERT_TRUE (ninth.connect (port));
    std::string line;
    ASSERT_TRUE (ninth.readLine (line));
    EXPECT_EQ (line, R"({"ok":false,"error":"overload","code":"connection_limit"})");
    EXPECT_TRUE (ninth.waitForClose());

    for (auto* c : eight)
        EXPECT_EQ (c->request (R"({"cmd":"ping","requestId":5})")["requestId"], juce::var (5));
}

TEST_F (HostProtocol, SeventyLinesInOneReadOverflowTheIngressCap)
{
    std::string batch;
    for (int i = 1; i <= 70; ++i)
        batch += R"({"cmd":"ping","requestId":)" + std::to_string (i) + "}\n";
    ASSERT_LT (batch.size(), 4096u);
    ASSERT_TRUE (conn().sendRaw (batch));

    const auto lines = client.readLines (70);
    ASSERT_EQ (lines.size(), 70u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ (lines[(size_t) i], R"({"ok": false, "error": "overload", "code": "ingress_backpressure", "requestId": )" + std::to_string (65 + i) + "}");
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ (lines[(size_t) (6 + i)], R"({"ok": true, "requestId": )" + std::to_string (1 + i) + "}");
}

TEST_F (HostProtocol, SupersededRequestsOfOneReadAreMerged)
{
    const auto setParam = [] (const std::string& id, const std::string& value) {
        return R"({"cmd":"set_param","instanceId":"fx","id":")" + id + R"(","value":)" + value + R"(,"requestId":"p"})" "\n";
    };
    const std::string seek = R"({"cmd":"seek","beats":4,"requestId":"s"})" "\n";
    const std::string status = R"({"cmd":"status","requestId":"st"})" "\n";
    const std::string statusLite = R"({"cmd":"status_lite","requestId":"sl"})" "\n";
    const std::string play = R"({"cmd":"play","requestId":"pl"})" "\n";
    const std::string stop = R"({"cmd":"stop","requestId":"sp"})" "\n";

    struct Case
    {
        std::string batch;
        size_t replies;
    };
    const Case cases[] = {
        { setParam ("gain", "0.1") + setParam ("gain", "0.2"), 1 },
        { setParam ("gain", "0.1") + R"({"cmd":"set_param","instanceId":"fx","paramId":"gain","value":0.3})" "\n", 1 },
        { setParam ("gain", "0.1") + setParam ("mix", "0.2"), 2 },
        { setParam ("gain", "0.1") + seek + setParam ("gain", "0.2"), 2 },
        { setParam ("gain", "0.1") + play + setParam ("gain", "0.2"), 3 },
        { setParam ("gain", "0.1") + stop + setParam ("gain", "0.2"), 3 },
        { seek + seek, 1 },
        { status + statusLite, 1 },
        { seek + status + seek, 3 },
        { seek + R"({"cmd":"ping"})" "\n" + seek, 3 },
    };
    for (auto& c : cases)
    {
        ASSERT_TRUE (conn().sendRaw (c.batch + R"({"cmd":"ping","requestId":"end"})" "\n"));
        size_t replies = 0;
        std::string line;
        while (client.readLine (line, std::chrono::seconds (10)) && parseJson (line)["requestId"] != juce::var ("end"))
            ++replies;
        EXPECT_EQ (replies, c.replies) << c.batch;
    }
}

TEST_F (HostProtocol, SilentConnectionIsClosedButAHalfLineSurvives)
{
    LineClient halfLine;
    ASSERT_TRUE (halfLine.connect (port));
    ASSERT_TRUE (halfLine.sendRaw (R"({"cmd":"ping",)"));

    EXPECT_TRUE (conn().waitForClose (std::chrono::seconds (5)));

    // 15,000 polls of a partial line last far longer than the 250 of a silent connection.
    std::this_thread::sleep_for (std::chrono::seconds (2));
    ASSERT_TRUE (halfLine.sendRaw ("\"requestId\":1}\n"));
    std::string line;
    ASSERT_TRUE (halfLine.readLine (line));
    EXPECT_EQ (line, R"({"ok": true, "requestId": 1})");
}

TEST_F (HostProtocol, BusyClientsDoNotGetAQuietOneClosed)
{
    // One client floods pings and keeps the loop's passes short; another asks every 100 ms and must stay open.
    std::atomic<bool> stop { false };
    std::thread flood ([this, &stop] {
        LineClient busy;
        if (! busy.connect (port))
        {
            ADD_FAILURE() << "the flooding client could not connect";
            return;
        }
        while (! stop.load())
            busy.request (R"({"cmd":"ping"})");
    });
    auto& quiet = conn();
    int answered = 0;
    // The longest silence the quiet client actually kept: a starved test thread, not the server, would explain a
    // close after one longer than the half second a silent connection is given.
    auto lastReply = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longestSilence {};
    for (int i = 0; i < 10; ++i)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
        longestSilence = std::max (longestSilence, std::chrono::steady_clock::now() - lastReply);
        if (quiet.request (R"({"cmd":"ping","requestId":1})")["requestId"] == juce::var (1))
            ++answered;
        lastReply = std::chrono::steady_clock::now();
    }
    stop.store (true);
    flood.join();
    EXPECT_EQ (answered, 10) << "longest silence "
                             << std::chrono::duration_cast<std::chrono::milliseconds> (longestSilence).count() << " ms";
}

TEST_F (HostProtocol, AClientThatNeverReadsCannotStallTheOthers)
{
    // 400 requests of 100 kB whose replies are never read: the server must not wait on that socket.
    std::thread stuffer ([this] {
        LineClient deaf;
        if (! deaf.connect (port))
        {
            ADD_FAILURE() << "the client that never reads could not connect";
            return;
        }
        const std::string line = R"({"cmd":"ping","requestId":")" + std::string (100000, 'd') + R"("})" "\n";
        for (int i = 0; i < 400 && deaf.sendRaw (line); ++i)
            ;
        EXPECT_TRUE (deaf.waitForClose (std::chrono::seconds (30))) << "closed once 32 MiB of its replies wait unread";
    });
    auto& other = conn();
    for (int i = 0; i < 20; ++i)
    {
        std::string reply;
        ASSERT_TRUE (other.sendLine (R"({"cmd":"ping","requestId":1})"));
        ASSERT_TRUE (other.readLine (reply, std::chrono::seconds (5))) << "ping " << i << " waited behind a client that does not read";
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
    stuffer.join();
    EXPECT_TRUE (host.isRunning());
}

TEST_F (HostProtocol, HttpRequestClosesTheConnectionWithoutRunningItsBody)
{
    const std::string requests[] = {
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n\r\n{\"cmd\":\"quit\"}\n",
        "GET /?x HTTP/1.1\r\n\r\n{\"cmd\":\"quit\"}\n",
        "OPTIONS / HTTP/1.1\n{\"cmd\":\"quit\"}\n",
        "Host: 127.0.0.1:7887\n{\"cmd\":\"quit\"}\n",
    };
    for (auto& request : requests)
    {
        LineClient web;
        ASSERT_TRUE (web.connect (port));
        ASSERT_TRUE (web.sendRaw (request));
        std::string line;
        EXPECT_FALSE (web.readLine (line, std::chrono::milliseconds (500))) << "unexpected reply " << line;
        EXPECT_TRUE (web.waitForClose());
    }
    // Lines before the HTTP line are served; nothing after it.
    LineClient mixed;
    ASSERT_TRUE (mixed.connect (port));
    ASSERT_TRUE (mixed.sendRaw ("{\"cmd\":\"ping\",\"requestId\":1}\nGET / HTTP/1.1\n{\"cmd\":\"quit\"}\n"));
    const auto lines = mixed.readLines (2, std::chrono::seconds (2));
    ASSERT_EQ (lines.size(), 1u);
    EXPECT_EQ (lines[0], R"({"ok": true, "requestId": 1})");

    EXPECT_TRUE (host.isRunning());
    EXPECT_EQ (exchange (R"({"cmd":"ping","requestId":2})"), R"({"ok": true, "requestId": 2})");
}

TEST_F (HostProtocol, PeerVanishingDuringAReplyDoesNotKillTheProcess)
{
    // The peer is gone while its replies are written: a large reply it never reads, reset mid-write, and a burst
    // of requests whose sender has already closed.
    const std::string large = R"({"cmd":"ping","requestId":")" + std::string (3000000, 'r') + R"("})";
    std::string burst;
    for (int i = 0; i < 64; ++i)
        burst += R"({"cmd":"ping","requestId":")" + std::string (2000, 'b') + R"("})" "\n";

    for (int i = 0; i < 3; ++i)
    {
        LineClient vanishing;
        ASSERT_TRUE (vanishing.connect (port));
        ASSERT_TRUE (vanishing.sendLine (large));
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
        vanishing.abort();

        LineClient leaving;
        ASSERT_TRUE (leaving.connect (port));
        ASSERT_TRUE (leaving.sendRaw (burst));
        leaving.close();
    }
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    EXPECT_TRUE (host.isRunning());
    LineClient after;
    ASSERT_TRUE (after.connect (port));
    EXPECT_EQ (after.request (R"({"cmd":"ping","requestId":1})")["requestId"], juce::var (1));
}

TEST (HostLifetime, QuitAndCloseEditorEndTheProgramWithStatusZero)
{
    for (const char* cmd : { "quit", "close_editor" })
    {
        HostProcess host;
        ASSERT_TRUE (host.start ({ "--port", "0", "--no-editor" }));
        const int port = host.waitForReady();
        ASSERT_GT (port, 0);
        LineClient client;
        ASSERT_TRUE (client.connect (port));
        EXPECT_EQ (client.request (std::string (R"({"cmd":")") + cmd + R"(","requestId":1})")["ok"], juce::var (true)) << cmd;
        EXPECT_EQ (host.waitForExit (std::chrono::seconds (20)), 0) << cmd << "\n" << host.stderrText();
    }
}
