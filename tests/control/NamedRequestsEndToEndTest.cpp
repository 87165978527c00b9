// Requests as a client names them, against the real program: an instance id that names no device fails and
// changes nothing (no id, "" and "editor" still mean the primary plug-in), and every reply, the ones the dispatcher
// assembles itself included, carries its request's requestId, so that pipelined requests can be matched.

#include "support/HostProcess.h"
#include <gtest/gtest.h>

using namespace orvantix::test;

namespace
{
std::string text (const juce::var& v) { return juce::JSON::toString (v, true).toStdString(); }

struct NamedRequests : ::testing::Test
{
    void SetUp() override
    {
        ASSERT_TRUE (host.start());
        ASSERT_TRUE ((bool) host.statusAfterStartUp()["ok"]);
    }

    juce::var send (const std::string& line) { return host.send (line); }

    // The normalised value of one parameter of an instance, as list_params reports it.
    double paramValue (const std::string& instance, const juce::String& id)
    {
        const auto reply = send (R"({"cmd":"list_params","instanceId":")" + instance + "\"}");
        if (auto* params = reply["params"].getArray())
            for (const auto& p : *params)
                if (p["id"].toString() == id)
                    return (double) p["value"];
        ADD_FAILURE() << "no parameter " << id << " on " << instance << ": " << text (reply);
        return -1.0;
    }

    RunningHost host;
};
} // namespace

TEST_F (NamedRequests, AnInstanceIdThatNamesNoDeviceFailsAndChangesNothing)
{
    ASSERT_TRUE ((bool) send (R"({"cmd":"load_plugin","path":"builtin:utility","instanceId":"u1"})")["ok"]);
    ASSERT_TRUE ((bool) send (R"({"cmd":"set_param","instanceId":"u1","id":"gain","value":0.25})")["ok"]);
    const auto state = send (R"({"cmd":"get_plugin_state","instanceId":"u1"})")["stateChunk"].toString();
    ASSERT_TRUE (state.isNotEmpty());
    ASSERT_TRUE ((bool) send (R"({"cmd":"set_param","instanceId":"u1","id":"gain","value":0.75})")["ok"]);

    // A mistyped id: the state chunk of gain 0.25 and every other request miss the only device there is.
    const std::pair<const char*, std::string> mistyped[] = {
        { "set_param", R"("id":"gain","value":0)" },
        { "list_params", "" },
        { "get_plugin_state", "" },
        { "set_plugin_state", "\"stateChunk\":\"" + state.toStdString() + "\"" },
        { "open_editor", "" },
        { "close_editor_instance", "" },
    };
    for (const auto& [cmd, args] : mistyped)
    {
        const auto reply = send (std::string (R"({"cmd":")") + cmd + R"(","instanceId":"u2","requestId":"m")" + (args.empty() ? "" : "," + args) + "}");
        EXPECT_EQ (reply["ok"], juce::var (false)) << cmd << ": " << text (reply);
        EXPECT_EQ (reply["error"].toString(), juce::String (cmd) + ": unknown instance \"u2\"") << cmd;
        EXPECT_EQ (reply["requestId"], juce::var ("m")) << cmd;
    }
    EXPECT_NEAR (paramValue ("u1", "gain"), 0.75, 1e-6) << "nothing reached u1";

    // No id, "" and "editor" still name the primary plug-in (no "editor" device is loaded: u1).
    const std::pair<const char*, double> primary[] = { { "", 0.5 }, { R"(,"instanceId":"")", 0.4 }, { R"(,"instanceId":"editor")", 0.6 } };
    for (const auto& [id, value] : primary)
    {
        const auto reply = send (R"({"cmd":"set_param","id":"gain","value":)" + juce::String (value).toStdString() + id + "}");
        EXPECT_TRUE ((bool) reply["ok"]) << id << ": " << text (reply);
        EXPECT_NEAR (paramValue ("u1", "gain"), value, 1e-6) << id;
    }
    EXPECT_GT (send (R"({"cmd":"list_params"})")["params"].size(), 0);
}

// The requests go out in one write, as a pipelining client sends them; each reply comes back in order with its own
// requestId, whatever its JSON type.
TEST_F (NamedRequests, EveryReplyCarriesItsRequestId)
{
    ASSERT_TRUE ((bool) send (R"({"cmd":"load_plugin","path":"builtin:utility","instanceId":"u1"})")["ok"]);
    const std::pair<const char*, const char*> requests[] = {
        { R"({"cmd":"list_params","requestId":1})", "params" },
        { R"({"cmd":"get_plugin_state","requestId":"two"})", "stateChunk" },
        { R"({"cmd":"list_devices","requestId":{"n":3}})", "devices" },
        { R"({"cmd":"list_midi_devices","requestId":4})", "devices" },
        { R"({"cmd":"list_plugin_quarantine","requestId":5})", "quarantine" },
        { R"({"cmd":"get_automation_mode","requestId":6})", "mode" },
        { R"({"cmd":"record_automation","targetId":1,"beat":0,"value":0.5,"target":{"kind":"mixerGain"},"requestId":7})", "wrote" },
        { R"({"cmd":"scan_plugins","requestId":8})", "plugins" },
        { R"({"cmd":"ping","requestId":9})", "ok" },
    };
    std::string lines;
    for (const auto& r : requests)
        lines += std::string (r.first) + "\n";
    auto& client = host.client;
    if (client.fd() < 0)
        ASSERT_TRUE (client.connect (host.port));
    ASSERT_TRUE (client.sendRaw (lines));
    const auto replies = client.readLines (std::size (requests), std::chrono::seconds (90));
    ASSERT_EQ (replies.size(), std::size (requests));
    for (size_t i = 0; i < replies.size(); ++i)
    {
        const auto reply = parseJson (replies[i]);
        const auto request = parseJson (requests[i].first);
        EXPECT_EQ (reply["ok"], juce::var (true)) << replies[i];
        EXPECT_TRUE (reply.hasProperty (requests[i].second)) << replies[i];
        EXPECT_EQ (text (reply["requestId"]), text (request["requestId"])) << replies[i];
    }
}
