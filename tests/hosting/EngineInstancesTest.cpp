// The engine's device instances: the one load road of load_plugin for plug-in files and built-in kinds.

#include "engine/HostEngine.h"
#include "hosting/PluginBridge.h"
#include "TestPlugins.h"
#include <gtest/gtest.h>

using namespace orvantix::test;

namespace
{
bool registryHas (HostEngine& engine, const char* id)
{
    const auto registry = engine.currentRegistry();
    for (const auto& e : registry->entries)
        if (std::strcmp (e.id, id) == 0)
            return true;
    return false;
}
} // namespace

TEST (EngineInstances, AFailedLoadIntoANewIdLeavesNoInstance)
{
    HostEngine engine;
    const auto quarantined = testPlugin ("OrvLatency").getFullPathName();
    engine.quarantine.quarantinePath (quarantined, PluginScanPolicy::ProbeResult::crashed);

    const struct { juce::String path, error; } failures[] = {
        { "", "load_plugin requires path" },
        { "  ", "load_plugin requires path" },
        { "/nonexistent/A.vst3", "Plugin not found: /nonexistent/A.vst3" },
        { "builtin:", "load_plugin builtin path missing kind" },
        { "builtin:comp", "Unknown builtin effect: comp" },
        { testPlugin ("OrvBroken").getFullPathName(), "No plugin types in " + testPlugin ("OrvBroken").getFullPathName() },
        { quarantined, "Plugin quarantined (scan/probe failed): " + quarantined },
    };
    for (const auto& f : failures)
    {
        EXPECT_EQ (engine.loadDevice (f.path, "new"), f.error);
        EXPECT_EQ (engine.findPlugin ("new"), nullptr) << f.path;
        EXPECT_FALSE (registryHas (engine, "new")) << f.path;
    }

    // An instance that existed before keeps its slot: an unknown kind or a missing file keeps the device
    // it held, a plug-in that fails once the old device is gone leaves it empty.
    ASSERT_EQ (engine.loadDevice ("builtin:utility", "kept"), "");
    EXPECT_EQ (engine.loadDevice ("builtin:comp", "kept"), "Unknown builtin effect: comp");
    EXPECT_NE (engine.loadDevice ("/nonexistent/A.vst3", "kept"), "");
    ASSERT_NE (engine.findPlugin ("kept"), nullptr);
    EXPECT_EQ (engine.findPlugin ("kept")->builtinKind, "utility");
    EXPECT_NE (engine.loadDevice (testPlugin ("OrvBroken").getFullPathName(), "kept"), "");
    ASSERT_NE (engine.findPlugin ("kept"), nullptr);
    EXPECT_FALSE (engine.findPlugin ("kept")->loaded.load());
    EXPECT_TRUE (registryHas (engine, "kept"));
    engine.unload();
}
