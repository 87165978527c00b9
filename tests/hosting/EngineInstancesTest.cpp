// The engine's device instances: the one load road of load_plugin for plug-in files and built-in kinds.

#include "engine/HostEngine.h"
#include "hosting/PluginBridge.h"
#include "TestPlugins.h"
#include "support/PartAccess.h"
#include <gtest/gtest.h>

using namespace orvantix::test;

namespace
{
// Looks the id up in the engine's current registry, which the tests check separately from
// findPlugin. Ids are compared by content with strcmp, so a literal matches an equal id stored
// elsewhere.
bool registryHas (HostEngine& engine, const char* id)
{
    const auto registry = engine.slots().currentRegistry();
    for (const auto& e : registry->entries)
        if (std::strcmp (e.id, id) == 0)
            return true;
    return false;
}
} // namespace

TEST (EngineInstances, AFailedLoadIntoANewIdLeavesNoInstance)
{
    HostEngine engine;
    engine.slots().setProbeProgram (probeProgram());
    const auto quarantined = testPlugin ("OrvLatency").getFullPathName();
    // Quarantined by hand, so this path is refused for its quarantine entry alone. OrvBroken gets
    // no such entry here, so its quarantine error has to come out of the load itself.
    DeviceSlotsTestAccess::quarantine (engine.slots()).quarantinePath (quarantined, PluginScanPolicy::ProbeResult::crashed);

    const struct { juce::String path, error; } failures[] = {
        { "", "load_plugin requires path" },
        { "  ", "load_plugin requires path" },
        { "/nonexistent/A.vst3", "Plugin not found: /nonexistent/A.vst3" },
        { "builtin:", "load_plugin builtin path missing kind" },
        { "builtin:comp", "Unknown builtin effect: comp" },
        { testPlugin ("OrvBroken").getFullPathName(), "Plugin quarantined (scan/probe failed): " + testPlugin ("OrvBroken").getFullPathName() },
        { quarantined, "Plugin quarantined (scan/probe failed): " + quarantined },
    };
    // All cases share the id "new", so each must leave it absent for the next to start from an
    // unused id; the path in the message tells which load left something behind.
    for (const auto& f : failures)
    {
        EXPECT_EQ (engine.slots().loadDevice (f.path, "new"), f.error);
        EXPECT_EQ (engine.slots().findPlugin ("new"), nullptr) << f.path;
        EXPECT_FALSE (registryHas (engine, "new")) << f.path;
    }

    // An instance that existed before keeps its slot and, since each of these is refused before the
    // slot is touched, its device.
    ASSERT_EQ (engine.slots().loadDevice ("builtin:utility", "kept"), "");
    // One refusal each for an unknown kind, a missing file and a failed probe.
    for (const auto& path : { juce::String ("builtin:comp"), juce::String ("/nonexistent/A.vst3"), testPlugin ("OrvBroken").getFullPathName() })
    {
        EXPECT_NE (engine.slots().loadDevice (path, "kept"), "") << path;
        // Fatal, because the next line dereferences the result.
        ASSERT_NE (engine.slots().findPlugin ("kept"), nullptr) << path;
        EXPECT_EQ (engine.slots().findPlugin ("kept")->kind(), "utility") << path;
    }
    EXPECT_TRUE (registryHas (engine, "kept"));
    engine.unload();
}
