// The built-in devices through the real program: loaded by kind over TCP, their parameters
// listed in order, and their state saved and restored through the protocol.

#include "support/HostProcess.h"
#include "hosting/BuiltinFactory.h"

#include <gtest/gtest.h>

using namespace orvantix::test;

namespace
{
using Host = RunningHost;

// Builds a request from name and value pairs, so a test can write a command as a braced list and
// leave quoting and number formatting to the JSON writer.
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    // The unique_ptr owns the object only while it is filled; release() then hands it to the var,
    // which holds it by reference count.
    auto o = std::make_unique<juce::DynamicObject>();
    for (const auto& [k, v] : members)
        o->setProperty (k, v);
    return juce::var (o.release());
}

// Collects parameter ids in the order the reply lists them. A reply without an array gives an
// empty list, so a failed request shows up as a mismatch in the comparison.
juce::StringArray idsOf (const juce::var& params)
{
    juce::StringArray ids;
    if (auto* list = params.getArray())
        for (const auto& p : *list)
            ids.add (p["id"].toString());
    return ids;
}
} // namespace

TEST (BuiltinProtocol, EveryKindLoadsAndListsItsParametersInOrder)
{
    Host host;
    ASSERT_TRUE (host.start());

    // Counts every kind tried, refused ones included. It makes each instance id unique and picks
    // the spelling: fx1 is sent padded with blanks, fx2 in upper case, fx3 padded again.
    int instance = 0;
    for (const auto& row : builtinKindTable())
    {
        for (const auto* kind : row.kinds)
        {
            if (kind == nullptr)
                continue;
            const auto id = "fx" + juce::String (++instance);
            // Kinds are matched after trimming and lower-casing, through the program as well.
            const auto path = "builtin:" + (instance % 2 == 0 ? juce::String (kind).toUpperCase() : " " + juce::String (kind) + " ");
            auto reply = host.send (object ({ { "cmd", "load_plugin" }, { "path", path }, { "instanceId", id } }));
            // A row without a create function is a name the program knows but cannot load: the
            // request must fail and the error must name the kind. Case is ignored there because
            // every second kind was sent in upper case.
            if (row.create == nullptr)
            {
                EXPECT_EQ (reply["ok"], juce::var (false)) << kind;
                EXPECT_TRUE (reply["error"].toString().containsIgnoreCase (kind)) << juce::JSON::toString (reply, true);
                continue;
            }
            ASSERT_EQ (reply["ok"], juce::var (true)) << kind << ": " << juce::JSON::toString (reply, true);

            juce::StringArray expected;
            // The expected order comes from a device made directly in this process, so a new
            // parameter needs no change here.
            const auto reference = row.create();
            for (auto* p : reference->getParameters())
                expected.add (dynamic_cast<juce::AudioProcessorParameterWithID*> (p)->getParameterID());
            auto listed = host.send (object ({ { "cmd", "list_params" }, { "instanceId", id } }));
            EXPECT_EQ (idsOf (listed["params"]).joinIntoString (","), expected.joinIntoString (",")) << kind;
        }
    }

    // Kinds match as whole words: "compressor" loads in the next test, but its beginning alone is
    // refused.
    auto unknown = host.send (object ({ { "cmd", "load_plugin" }, { "path", "builtin:comp" }, { "instanceId", "x" } }));
    EXPECT_EQ (unknown["ok"], juce::var (false));
}

// Changes one parameter on instance a, checks the saved state against the parameter list, then
// restores it into b, which still has its defaults.
TEST (BuiltinProtocol, StateRoundTripsBetweenInstances)
{
    Host host;
    ASSERT_TRUE (host.start());

    struct Case { const char* kind; const char* param; double value; };
    // Values are normalised, from 0 to 1, as set_param takes them.
    const Case cases[] = { { "delay", "feedback", 0.5 }, { "compressor", "threshold", 0.25 }, { "eq8", "b3Gain", 0.75 }, { "limiter", "lookahead", 1.0 },
                           { "glue-compressor", "attack", 0.5 }, { "multiband", "MidRatioAbove", 0.3 }, { "echo", "syncDiv", 0.875 },
                           { "filterdelay", "CFilterWidth", 0.6 },
                           { "roar", "modDest", 0.6666667 }, { "looper", "speed", 0.2 }, { "lfo", "target", 0.5 }, { "shaper", "bias", 0.8 },
                           { "env-follower", "release", 0.3 }, { "hybrid-reverb", "irSize", 0.5 }, { "external", "latency", 0.5 },
                           { "external-instrument", "hwInStart", 0.2 } };
    for (const auto& c : cases)
    {
        // The ids are reused in every case without unloading, so loading onto an id already in use
        // has to succeed.
        for (const char* id : { "a", "b" })
            ASSERT_EQ (host.send (object ({ { "cmd", "load_plugin" }, { "path", juce::String ("builtin:") + c.kind }, { "instanceId", id } }))["ok"], juce::var (true));
        ASSERT_EQ (host.send (object ({ { "cmd", "set_param" }, { "instanceId", "a" }, { "id", c.param }, { "value", c.value } }))["ok"], juce::var (true));

        auto saved = host.send (object ({ { "cmd", "get_plugin_state" }, { "instanceId", "a" } }));
        ASSERT_EQ (saved["ok"], juce::var (true)) << c.kind;
        // The chunk is Base64 around JSON text: "v" beside a "params" object that maps each id to
        // its value.
        juce::MemoryOutputStream decoded;
        ASSERT_TRUE (juce::Base64::convertFromBase64 (decoded, saved["stateChunk"].toString()));
        const auto state = juce::JSON::parse (decoded.toString());
        EXPECT_EQ ((int) state["v"], 1);
        const auto listedA = host.send (object ({ { "cmd", "list_params" }, { "instanceId", "a" } }))["params"];
        // The value set snaps to the parameter's interval; the state carries the snapped value.
        for (const auto& p : *listedA.getArray())
            if (p["id"].toString() == c.param)
            {
                // State and list must agree almost exactly, while the requested value may be up to
                // 0.02 away because of the snapping.
                EXPECT_NEAR ((double) state["params"][c.param], (double) p["value"], 1e-6) << c.kind;
                EXPECT_NEAR ((double) p["value"], c.value, 0.02) << c.kind;
            }
        juce::StringArray stateKeys;
        for (const auto& p : state["params"].getDynamicObject()->getProperties())
            stateKeys.add (p.name.toString());
        // Compares order as well as content: the state holds every listed parameter, in list
        // order, and nothing else.
        EXPECT_EQ (stateKeys, idsOf (listedA)) << c.kind;

        ASSERT_EQ (host.send (object ({ { "cmd", "set_plugin_state" }, { "instanceId", "b" }, { "stateChunk", saved["stateChunk"] } }))["ok"], juce::var (true));
        const auto listedB = host.send (object ({ { "cmd", "list_params" }, { "instanceId", "b" } }))["params"];
        // Comparing the whole lists as text also covers the parameters this case never set.
        EXPECT_EQ (juce::JSON::toString (listedB, true), juce::JSON::toString (listedA, true)) << c.kind;
    }
}
