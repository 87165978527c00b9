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
