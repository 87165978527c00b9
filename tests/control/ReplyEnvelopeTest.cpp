// The reply envelope's exact line form.

#include "control/ControlServer.h"
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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

// The number forms of the wire at their edges: zeros, subnormals, the bounds of the exponent form, floats whose
// shortest digits are not their correctly rounded ones (next to a power of two), doubles beyond a float's range.
TEST (ReplyEnvelope, NumberFormsHoldAtTheirEdges)
{
    const std::pair<double, const char*> cases[] = {
        { 0.0, "0.0" },
        { -0.0, "-0.0" },
        { 5e-324, "4.940656458412465e-324" },
        { (double) 1.4e-45f, "1.0e-45" },
        { (double) 1.17549435e-38f, "1.1754944e-38" },
        { 1e-7, "1.0e-7" },
        { (double) 1e-7f, "1.0e-7" },
        { 1e-5, "1.0e-5" },
        { (double) 1e-5f, "1.0e-5" },
        { 1.00001e-5, "0.0000100001" },
        { -0.000123, "-0.000123" },
        { 1.0 / 3.0, "0.333333333333333" },
        { (double) (1.0f / 3.0f), "0.33333334" },
        { 0.3, "0.3" },
        { (double) 0.3f, "0.3" },
        { 12345.678901234567, "12345.678901234567" },
        { 999999.5, "999999.5" },
        { 1e6, "1.0e6" },
        { 123456789.0, "1.23456789e8" },
        { (double) 16777216.0f, "1.6777216e7" },
        { (double) 3.4028234663852886e38f, "3.4028235e38" },
        { 1e300, "1.0e300" },
        { -1.7976931348623157e308, "-1.797693134862316e308" },
        { std::ldexp (1.0, -96), "1.26217745e-29" },     // a float whose shortest digits round the wrong way
        { std::ldexp (1.0, 87), "1.54742505e26" },
        { std::ldexp (1.0, -24), "5.960464500000001e-8" },
        { 3.3333333333333332e-10, "3.333333333333333e-10" },
        { -std::numeric_limits<double>::infinity(), "null" },
    };
    for (auto& [value, expected] : cases)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("v", value);
        EXPECT_EQ (ControlServer::makeOk (juce::var (o), {}), juce::String (R"({"ok": true, "v": )") + expected + "}") << value;
    }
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
