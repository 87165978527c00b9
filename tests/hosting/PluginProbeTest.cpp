// The probe of plug-in bundles in a child process, inside an engine of this test program.

#include "engine/HostEngine.h"
#include "hosting/PluginBridge.h"
#include "hosting/PluginProbe.h"
#include "TestPlugins.h"
#include "support/HostProcess.h"
#include "support/PartAccess.h"
#include <gtest/gtest.h>

using namespace orvantix::test;
using PluginScanPolicy::ProbeResult;

namespace
{
juce::String reasonListedFor (HostEngine& engine, const juce::File& bundle)
{
    const auto listed = engine.slots().listPluginQuarantine();
    if (auto* list = listed.getArray())
        for (const auto& e : *list)
            if (e["path"].toString() == bundle.getFullPathName())
                return e["reason"].toString();
    return {};
}
} // namespace

// A bundle that hangs or crashes at load costs the child: its load is refused with the quarantine text
// and the reason, and the engine goes on loading.
TEST (PluginProbe, HangingAndCrashingBundlesAreQuarantinedAndTheEngineGoesOn)
{
    HostEngine engine;
    engine.slots().setProbeProgram (probeProgram());

    // The hanging bundle with a short limit; the others end on their own, well inside the usual one.
    const struct { const char* bundle; int limitMs; const char* reason; } cases[] = {
        { "OrvHangLoad", 1500, "timed_out" },
        { "OrvCrashLoad", PluginProbe::defaultTimeLimitMs, "crashed" },
        { "OrvBroken", PluginProbe::defaultTimeLimitMs, "malformed" },
    };
    for (const auto& c : cases)
    {
        DeviceSlotsTestAccess::setProbeTimeLimitMs (engine.slots(), c.limitMs);
        const auto bundle = testPlugin (c.bundle);
        EXPECT_EQ (engine.slots().loadPlugin (bundle, "x"), "Plugin quarantined (scan/probe failed): " + bundle.getFullPathName());
        EXPECT_EQ (reasonListedFor (engine, bundle), c.reason);
        EXPECT_EQ (engine.slots().findPlugin ("x"), nullptr);
    }
    ASSERT_EQ (engine.slots().loadPlugin (testPlugin ("OrvGain"), "x"), "");
    ASSERT_NE (engine.slots().findPlugin ("x"), nullptr);
    EXPECT_TRUE (engine.slots().findPlugin ("x")->isLoaded());

    // Without its probe program the engine loads nothing it has not seen.
    engine.slots().setProbeProgram (juce::File ("/nonexistent/orvantix-plugin-probe"));
    EXPECT_EQ (engine.slots().loadPlugin (testPlugin ("OrvLatency"), "y"), "Plugin probe program not found: /nonexistent/orvantix-plugin-probe");
    EXPECT_EQ (engine.slots().loadPlugin (testPlugin ("OrvGain"), "y"), ""); // its verdict is known
    engine.unload();
}

// Verdicts survive in their file and hold only for the state of the bundle they were given for.
TEST (PluginProbe, VerdictsAreKeptPerFingerprintAndForgottenWhenTheQuarantineIsCleared)
{
    TempFolder tmp;
    auto bundle = tmp.dir.getChildFile ("A.vst3");
    testPlugin ("OrvGain").copyDirectoryTo (bundle);
    const auto before = PluginProbe::fingerprintOf (bundle);
    EXPECT_GT (before.size, 0);

    PluginProbe::VerdictCache cache;
    cache.store (bundle.getFullPathName(), before, ProbeResult::ok);
    cache.store (tmp.dir.getFullPathName() + "/./B.vst3", before, ProbeResult::crashed);
    const auto file = tmp.dir.getChildFile ("verdicts.json");
    cache.saveToFile (file);

    PluginProbe::VerdictCache read;
    read.loadFromFile (file);
    auto verdict = ProbeResult::quarantined;
    EXPECT_TRUE (read.lookup (bundle.getFullPathName(), before, verdict));
    EXPECT_EQ (verdict, ProbeResult::ok);
    EXPECT_TRUE (read.lookup (tmp.dir.getChildFile ("B.vst3").getFullPathName(), before, verdict));
    EXPECT_EQ (verdict, ProbeResult::crashed);

    bundle.getChildFile ("Contents/extra.bin").replaceWithText ("changed");
    EXPECT_FALSE (read.lookup (bundle.getFullPathName(), PluginProbe::fingerprintOf (bundle), verdict));

    read.forgetFailures ({});
    EXPECT_FALSE (read.lookup (tmp.dir.getChildFile ("B.vst3").getFullPathName(), before, verdict));
    EXPECT_TRUE (read.lookup (bundle.getFullPathName(), before, verdict));
}

// Found by the probe_verdicts fuzz target: the verdict file was parsed with no nesting guard, so a file
// of many "[" overflowed the stack at start-up, on every start until it was removed. A malformed file
// now gives an empty cache; the file the cache writes uses only JSON's own escapes.
TEST (PluginProbe, AVerdictFileThatCannotBeReadGivesAnEmptyCacheAndWrittenFilesAreStandardJson)
{
    TempFolder tmp;
    const PluginProbe::Fingerprint fingerprint { 12, 34 };
    const auto bell = "/x/a" + juce::String::charToString (7) + "b.vst3";
    const auto file = tmp.dir.getChildFile ("verdicts.json");
    auto verdict = ProbeResult::quarantined;

    PluginProbe::VerdictCache cache;
    cache.store ("/x/A.vst3", fingerprint, ProbeResult::ok);
    for (const auto& text : { std::string (1000000, '['), std::string ("[{\"path\": \"/x/A.vst3\"") })
    {
        ASSERT_TRUE (file.replaceWithText (text));
        cache.loadFromFile (file);
        EXPECT_FALSE (cache.lookup ("/x/A.vst3", fingerprint, verdict));
    }

    cache.store (bell, fingerprint, ProbeResult::crashed);
    cache.saveToFile (file);
    EXPECT_TRUE (file.loadFileAsString().contains ("a\\u0007b.vst3")) << file.loadFileAsString();
    EXPECT_FALSE (file.loadFileAsString().contains ("\\a"));
    PluginProbe::VerdictCache read;
    read.loadFromFile (file);
    EXPECT_TRUE (read.lookup (bell, fingerprint, verdict));
    EXPECT_EQ (verdict, ProbeResult::crashed);
}
