// The reply envelope's exact line form.

#include "control/ControlServer.h"
#include <gtest/gtest.h>

using orvantix::ControlServer;

namespace
{
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto* o = new juce::DynamicObject();
    for (auto& [k, v] : members)
        o->setProperty (k, v);
    return juce::var (o);
}
} // namespace

TEST (ReplyEnvelope, LinesHaveTheirMembersInOrder)
{
    const std::pair<juce::String, juce::String> cases[] = {
        { ControlServer::makeOk ({}, {}), R"({"ok": true})" },
        { ControlServer::makeOk (object ({ { "bpm", 120.5 } }), "r"), R"({"ok": true, "bpm": 120.5, "requestId": "r"})" },
        // A payload's own "ok" replaces the envelope's where it stands, and its requestId is overwritten.
        { ControlServer::makeOk (object ({ { "ok", false }, { "requestId", 1 }, { "x", 2 } }), 9), R"({"ok": false, "requestId": 9, "x": 2})" },
        { ControlServer::makeOk (juce::Array<juce::var> { 1, 2 }, {}), R"({"ok": true})" },
        { ControlServer::makeOk (object ({ { "inf", std::numeric_limits<double>::infinity() }, { "nan", std::nan ("") } }), {}),
          R"({"ok": true, "inf": null, "nan": null})" },
        { ControlServer::makeFail ("boom", {}), R"({"ok": false, "error": "boom"})" },
        { ControlServer::makeFail ("boom", 7, "code_x"), R"({"ok": false, "error": "boom", "code": "code_x", "requestId": 7})" },
        { ControlServer::makeFail ("say \"hi\"\n", "id"), R"({"ok": false, "error": "say \"hi\"\n", "requestId": "id"})" },
    };
    for (auto& [actual, expected] : cases)
        EXPECT_EQ (actual, expected);
}

TEST (ReplyEnvelope, NumbersHaveAtMostFifteenDecimalsAndFloatsTheirShortestDigits)
{
    const std::pair<double, const char*> cases[] = {
        { (double) 0.85f, "0.85" },
        { (double) 0.1f, "0.1" },
        { (double) 133.3f, "133.3" },
        { (double) -0.7071f, "-0.7071" },
        { 0.1 + 0.2, "0.3" },               // a double's 17th digit is beyond the 15 decimals
        { 2.0 / 3.0, "0.666666666666667" },
        { 120.5, "120.5" },
        { 1.0, "1.0" },
        { -3.0, "-3.0" },
        { 0.000123456789, "0.000123456789" },
        { 1.0e7, "1.0e7" },
    };
    for (auto& [value, expected] : cases)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("v", value);
        EXPECT_EQ (ControlServer::makeOk (juce::var (o), {}), juce::String (R"({"ok": true, "v": )") + expected + "}") << value;
    }
    // A float meter level near silence keeps its own digits in the framework's exponent form.
    auto* tiny = new juce::DynamicObject();
    tiny->setProperty ("v", (double) 3.0e-7f);
    EXPECT_EQ (ControlServer::makeOk (juce::var (tiny), {}).indexOf ("0000"), -1);
}

// Found by the control_request fuzz target: an unknown command named with a U+0007 was echoed as
// "\a", an escape JSON does not have, so a standard reader could not read the reply.
TEST (ReplyEnvelope, ControlCharactersOfARequestComeBackAsJsonEscapes)
{
    ControlServer server (nullptr, 0);
    EXPECT_EQ (server.handleLine ("{\"cmd\":\"set_ti\a\ame_sig\"}", nullptr),
               R"({"ok": false, "error": "unknown cmd: set_ti\u0007\u0007me_sig"})");
    EXPECT_EQ (server.handleLine (R"({"cmd":"x\u0007","requestId":"\u0007"})", nullptr),
               R"({"ok": false, "error": "unknown cmd: x\u0007", "requestId": "\u0007"})");
}
