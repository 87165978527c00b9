// The real orvantix-host driving the test VST3 bundles and built-in devices over TCP: loading, parameters,
// state chunks, the scan, the quarantine list across restarts and the crash fence.

#include "PluginHostFixture.h"
#include "support/AudioFileSupport.h"

#include <cmath>

using namespace orvantix::test;

namespace
{
// The test plug-in's state text counts the blocks it processed: read it out of the host's VST3 chunk.
juce::int64 processedBlocksInChunk (const juce::String& chunk)
{
    const auto blocks = testPluginStateField (pluginTextOfChunk (chunk), "blocks");
    return blocks.isEmpty() ? -1 : blocks.getLargeIntValue();
}
} // namespace

TEST_F (PluginHost, CommandLinePluginLoadsAndProcessesInTheCallback)
{
    startHost ({ "--vst3", pathOf ("OrvGain").toStdString() });
    EXPECT_NE (host->waitForStderr ("Loaded plugin: OrvGain"), "") << host->stderrText();

    const auto first = send (R"({"cmd":"get_plugin_state"})");
    ASSERT_EQ (first["ok"], juce::var (true)) << juce::JSON::toString (first);
    // Blocks run at the audio device's pace, which a loaded machine slows: wait for one, with a generous deadline.
    const auto before = processedBlocksInChunk (first["stateChunk"].toString());
    juce::var second;
    EXPECT_TRUE (waitUntil ([&] {
        second = send (R"({"cmd":"get_plugin_state"})");
        return processedBlocksInChunk (second["stateChunk"].toString()) > before;
    }));
    EXPECT_FALSE (second.hasProperty ("requestId"));
}

TEST_F (PluginHost, CommandLineLoadOfAQuarantinedOrMissingBundleFails)
{
    const auto path = pathOf ("OrvGain");
    quarantineFile().create();
    quarantineFile().replaceWithText ("[{\"path\": \"" + path + "\", \"reason\": \"crashed\"}]");
    startHost ({ "--vst3", path.toStdString() }, false);
    EXPECT_NE (host->waitForStderr ("Plugin load error: Plugin quarantined (scan/probe failed): " + path.toStdString()), "")
        << host->stderrText();
    EXPECT_NE (host->waitForExit(), -1);
    host.reset();

    startHost ({ "--vst3", "/nonexistent/X.vst3" }, false);
    EXPECT_NE (host->waitForStderr ("Plugin load error: Plugin not found: /nonexistent/X.vst3"), "") << host->stderrText();
    host->waitForExit();
    host.reset();
}

TEST_F (PluginHost, PluginsAndBuiltinsLoadParameteriseAndRoundTripTheirState)
{
    startHost();
    // With nothing loaded: list_params is an empty list, the state an empty chunk.
    EXPECT_EQ (juce::JSON::toString (send (R"({"cmd":"list_params","requestId":1})"), true), "{\"ok\": true, \"params\": [], \"requestId\": 1}");
    EXPECT_EQ (juce::JSON::toString (send (R"({"cmd":"get_plugin_state","requestId":2})"), true), "{\"ok\": true, \"stateChunk\": \"\", \"requestId\": 2}");

    auto reply = sendVar (cmd ("load_plugin", { { "path", pathOf ("OrvGain") }, { "instanceId", "fx" }, { "requestId", 4 } }));
    ASSERT_EQ (reply["ok"], juce::var (true)) << juce::JSON::toString (reply);
    EXPECT_EQ (reply["requestId"], juce::var (4));
    EXPECT_TRUE (reply.hasProperty ("instances")); // the full status
    EXPECT_EQ (instance ("fx")["classId"].toString(), "vst3:4f7276784f767431a1b2c3d4e5f60718");

    const auto params = sendVar (cmd ("list_params", { { "instanceId", "fx" } }));
    ASSERT_TRUE (params["params"].isArray());
    for (const auto& p : *params["params"].getArray())
        EXPECT_FALSE (p["name"].toString().containsIgnoreCase ("MIDI CC")) << p["name"].toString();
    EXPECT_NEAR ((double) param ("fx", "Gain")["value"], 0.5, 1e-6);

    EXPECT_EQ (sendVar (cmd ("set_param", { { "instanceId", "fx" }, { "id", "gain" }, { "value", 0.25 } }))["ok"], juce::var (true));
    EXPECT_NEAR ((double) param ("fx", "Gain")["value"], 0.25, 1e-6);
    const auto saved = sendVar (cmd ("get_plugin_state", { { "instanceId", "fx" } }))["stateChunk"].toString();
    ASSERT_TRUE (saved.isNotEmpty());
    sendVar (cmd ("set_param", { { "instanceId", "fx" }, { "paramId", "Gain" }, { "value", 0.9 } }));
    EXPECT_NEAR ((double) param ("fx", "Gain")["value"], 0.9, 1e-6);
    EXPECT_EQ (sendVar (cmd ("set_plugin_state", { { "instanceId", "fx" }, { "stateChunk", saved } }))["ok"], juce::var (true));
    EXPECT_NEAR ((double) param ("fx", "Gain")["value"], 0.25, 1e-6);

    const struct { juce::var request; juce::String error; } failures[] = {
        { cmd ("set_plugin_state", { { "instanceId", "fx" }, { "stateChunk", "QUJ" } }), "Invalid stateChunk base64" },
        { cmd ("set_plugin_state", { { "instanceId", "fx" }, { "stateChunk", "QU JD" } }), "Invalid stateChunk base64" },
        { cmd ("set_param", { { "instanceId", "fx" }, { "id", "nope" }, { "value", 1 } }), "Unknown parameter: nope" },
        { cmd ("load_plugin", { { "path", "builtin:" }, { "instanceId", "b" } }), "load_plugin builtin path missing kind" },
        { cmd ("load_plugin", { { "path", "builtin:comp" }, { "instanceId", "b" } }), "Unknown builtin effect: comp" },
        { cmd ("load_plugin", { { "path", "/nonexistent/A.vst3" }, { "instanceId", "b" } }), "Plugin not found: /nonexistent/A.vst3" },
        { cmd ("load_plugin", { { "path", pathOf ("OrvBroken") }, { "instanceId", "b" } }), "Plugin quarantined (scan/probe failed): " + pathOf ("OrvBroken") },
    };
    for (const auto& f : failures)
    {
        const auto r = sendVar (f.request);
        EXPECT_EQ (r["ok"], juce::var (false)) << juce::JSON::toString (f.request);
        EXPECT_EQ (r["error"].toString(), f.error) << juce::JSON::toString (f.request);
    }
    EXPECT_NE ((int) instance ("fx")["fault"] & 8, 0);

    // A state the device cannot hand over (over 4 MiB) is an error, not an empty chunk.
    sendVar (cmd ("set_param", { { "instanceId", "fx" }, { "id", "Huge State" }, { "value", 1 } }));
    // The device takes the change with its next block, which a loaded machine may run late.
    juce::var huge;
    waitUntil ([&] {
        huge = sendVar (cmd ("get_plugin_state", { { "instanceId", "fx" } }));
        return huge["ok"] != juce::var (true);
    });
    EXPECT_EQ (huge["ok"], juce::var (false)) << juce::JSON::toString (huge);
    EXPECT_EQ (huge["error"].toString(), "plugin state exceeds size limit");

    // Built-in devices by kind, the prefix in any case.
    reply = sendVar (cmd ("load_plugin", { { "path", "BUILTIN: Utility " }, { "instanceId", "u" } }));
    ASSERT_EQ (reply["ok"], juce::var (true)) << juce::JSON::toString (reply);
    EXPECT_EQ (instance ("u")["name"].toString(), "Utility");
    EXPECT_TRUE (sendVar (cmd ("list_params", { { "instanceId", "u" } }))["params"].size() > 0);
    EXPECT_EQ (sendVar (cmd ("unload_plugin", { { "instanceId", "u" } }))["ok"], juce::var (true));
    EXPECT_TRUE (instance ("u").isVoid());
    EXPECT_EQ (sendVar (cmd ("unload_plugin", { { "instanceId", "fx" } }))["ok"], juce::var (true));
    EXPECT_TRUE (instance ("fx").isVoid());
}

TEST_F (PluginHost, ScanAndQuarantineSurviveARestart)
{
    TempFolder included;
    testPlugin ("OrvGain").copyDirectoryTo (included.dir.getChildFile ("OrvGain.vst3"));
    testPlugin ("OrvBroken").copyDirectoryTo (included.dir.getChildFile ("OrvBroken.vst3"));
    const auto broken = included.dir.getChildFile ("OrvBroken.vst3").getFullPathName();
    const std::vector<std::string> args { "--included-plugins", included.dir.getFullPathName().toStdString() };
    startHost (args);

    const auto scan = send (R"({"cmd":"scan_plugins","requestId":2})");
    ASSERT_EQ (scan["ok"], juce::var (true)) << juce::JSON::toString (scan);
    EXPECT_EQ (scan["requestId"], juce::var (2));
    ASSERT_EQ (scan["plugins"].size(), 2) << juce::JSON::toString (scan);
    for (const auto& e : *scan["plugins"].getArray())
    {
        EXPECT_EQ (e["source"].toString(), "included");
        EXPECT_EQ (e.hasProperty ("classId"), e["name"].toString() == "OrvGain");
        EXPECT_EQ ((bool) e["quarantined"], e["name"].toString() == "OrvBroken"); // the scan probed it
    }

    EXPECT_EQ (juce::JSON::toString (send (R"({"cmd":"quarantine_plugin","requestId":3})"), true),
               "{\"ok\": false, \"error\": \"quarantine_plugin requires path\", \"requestId\": 3}");
    // A built-in device has no bundle to keep from loading: refused, and nothing is stored.
    const auto probedList = quarantineFile().loadFileAsString();
    for (const char* builtin : { "builtin:reverb", "BUILTIN:Reverb" })
    {
        const auto refused = sendVar (cmd ("quarantine_plugin", { { "path", builtin } }));
        EXPECT_EQ (refused["ok"], juce::var (false)) << builtin;
        EXPECT_EQ (refused["error"].toString(), "quarantine_plugin: built-in devices cannot be quarantined: " + juce::String (builtin));
    }
    EXPECT_EQ (quarantineFile().loadFileAsString(), probedList);
    EXPECT_EQ (send (R"({"cmd":"list_plugin_quarantine"})")["quarantine"].size(), 1);
    EXPECT_EQ (sendVar (cmd ("quarantine_plugin", { { "path", included.dir.getFullPathName() + "//./OrvBroken.vst3" } }))["ok"], juce::var (true));
    EXPECT_EQ (sendVar (cmd ("quarantine_plugin", { { "path", broken } }))["ok"], juce::var (true));

    // The probe quarantined it first, so the later requests keep its reason.
    const auto expectedList = "[{\"path\": \"" + broken + "\", \"reason\": \"malformed\"}]";
    EXPECT_EQ (quarantineFile().loadFileAsString(), expectedList);
    EXPECT_EQ (sendVar (cmd ("load_plugin", { { "path", broken }, { "instanceId", "q" } }))["error"].toString(),
               "Plugin quarantined (scan/probe failed): " + broken);
    const auto rescan = send (R"({"cmd":"scan_plugins"})");
    for (const auto& e : *rescan["plugins"].getArray())
        EXPECT_EQ ((bool) e["quarantined"], e["path"].toString() == broken);

    stopHost();
    startHost (args);
    const auto listed = send (R"({"cmd":"list_plugin_quarantine","requestId":5})");
    EXPECT_EQ (juce::JSON::toString (listed, true), "{\"ok\": true, \"quarantine\": " + expectedList + ", \"requestId\": 5}");

    // Clearing one path, written another way, keeps the others; clearing without a path empties the list.
    const auto gain = included.dir.getChildFile ("OrvGain.vst3").getFullPathName();
    EXPECT_EQ (sendVar (cmd ("quarantine_plugin", { { "path", gain } }))["ok"], juce::var (true));
    EXPECT_EQ (sendVar (cmd ("clear_plugin_quarantine", { { "path", included.dir.getFullPathName() + "/./OrvBroken.vst3" } }))["ok"],
               juce::var (true));
    EXPECT_EQ (quarantineFile().loadFileAsString(), "[{\"path\": \"" + gain + "\", \"reason\": \"quarantined\"}]");
    EXPECT_EQ (sendVar (cmd ("load_plugin", { { "path", gain }, { "instanceId", "q" } }))["error"].toString(),
               "Plugin quarantined (scan/probe failed): " + gain);

    EXPECT_EQ (send (R"({"cmd":"clear_plugin_quarantine"})")["ok"], juce::var (true));
    EXPECT_EQ (quarantineFile().loadFileAsString(), "[]");
    EXPECT_EQ (send (R"({"cmd":"list_plugin_quarantine"})")["quarantine"].size(), 0);
}

TEST_F (PluginHost, ThrowingPluginIsFencedAndTheAudioGoesOn)
{
    startHost();
    ASSERT_EQ (sendVar (cmd ("load_plugin", { { "path", pathOf ("OrvThrow") } }))["ok"], juce::var (true));
    ASSERT_EQ (sendVar (cmd ("load_plugin", { { "path", pathOf ("OrvGain") }, { "instanceId", "gain" } }))["ok"], juce::var (true));

    EXPECT_TRUE (waitUntil ([&] { return ((int) instance ("editor")["fault"] & 1) == 1; }));
    EXPECT_TRUE (host->isRunning());
    EXPECT_EQ (send (R"({"cmd":"ping"})")["ok"], juce::var (true));

    EXPECT_EQ (send (R"({"cmd":"set_sandbox","enabled":true})")["ok"], juce::var (true));
    EXPECT_TRUE ((bool) instance ("editor")["sandbox"]);
    EXPECT_TRUE ((bool) instance ("gain")["sandbox"]);

    // The callback kept running: a plug-in loaded in its place counts the blocks it is given. (With the
    // sandbox on, the slot's sticky fault would keep it silent.)
    EXPECT_EQ (send (R"({"cmd":"set_sandbox","enabled":false})")["ok"], juce::var (true));
    ASSERT_EQ (sendVar (cmd ("load_plugin", { { "path", pathOf ("OrvGain") } }))["ok"], juce::var (true));
    const auto before = processedBlocksInChunk (send (R"({"cmd":"get_plugin_state"})")["stateChunk"].toString());
    EXPECT_TRUE (waitUntil ([&] {
        return processedBlocksInChunk (send (R"({"cmd":"get_plugin_state"})")["stateChunk"].toString()) > before;
    }));
    EXPECT_EQ (send (R"({"cmd":"unload_plugin"})")["ok"], juce::var (true));
}

// Unloading hands the plug-in one last block to release its voices: after the device runs short blocks, that
// block must be no longer than the plug-in was prepared for (a longer one overran the plug-in's buffers).
TEST_F (PluginHost, UnloadAfterShortDeviceBlocksLeavesTheHostRunning)
{
    startHost();
    ASSERT_EQ (send (R"({"cmd":"set_device","bufferSize":64})")["ok"], juce::var (true));
    for (int round = 0; round < 3; ++round)
    {
        ASSERT_EQ (sendVar (cmd ("load_plugin", { { "path", pathOf ("OrvGain") }, { "instanceId", "g" } }))["ok"], juce::var (true));
        ASSERT_EQ (send (R"({"cmd":"unload_plugin","instanceId":"g"})")["ok"], juce::var (true)) << "round " << round;
        ASSERT_EQ (sendVar (cmd ("load_plugin", { { "path", "builtin:utility" } }))["ok"], juce::var (true)) << "round " << round;
    }
    EXPECT_TRUE (host->isRunning());
    EXPECT_EQ (send (R"({"cmd":"ping"})")["ok"], juce::var (true));
}

// A hosted plug-in's processor takes the host's parameter values with its next process call; an instance
// that is not played (here "fx", behind the primary "editor") must still save what list_params shows, also
// when the plug-in ignores a process call of no samples (OrvBlockParams).
TEST_F (PluginHost, StateOfAnInstanceNotPlayedHoldsItsParameterChanges)
{
    startHost();
    ASSERT_EQ (sendVar (cmd ("load_plugin", { { "path", "builtin:utility" } }))["ok"], juce::var (true));
    for (const char* bundle : { "OrvSplit", "OrvBlockParams" })
    {
        ASSERT_EQ (sendVar (cmd ("load_plugin", { { "path", pathOf (bundle) }, { "instanceId", "fx" } }))["ok"], juce::var (true));
        for (const double value : { 0.25, 0.75 })
        {
            ASSERT_EQ (sendVar (cmd ("set_param", { { "instanceId", "fx" }, { "id", "Gain" }, { "value", value } }))["ok"], juce::var (true));
            EXPECT_NEAR ((double) param ("fx", "Gain")["value"], value, 1e-6);
            const auto chunk = sendVar (cmd ("get_plugin_state", { { "instanceId", "fx" } }))["stateChunk"].toString();
            const auto text = pluginTextOfChunk (chunk);
            EXPECT_NEAR (testPluginStateField (text, "gain").getDoubleValue(), value, 1e-6) << bundle << ": " << text;
        }
    }
}

// A load that fails into a new instance id leaves no instance; a load without a path says so.
TEST_F (PluginHost, FailedLoadsLeaveNoInstanceAndAMissingPathIsNamed)
{
    startHost();
    EXPECT_EQ (send (R"({"cmd":"load_plugin"})")["error"].toString(), "load_plugin requires path");
    EXPECT_EQ (sendVar (cmd ("load_plugin", { { "path", "" }, { "instanceId", "a" } }))["error"].toString(), "load_plugin requires path");

    ASSERT_EQ (sendVar (cmd ("quarantine_plugin", { { "path", pathOf ("OrvLatency") } }))["ok"], juce::var (true));
    for (const auto& path : { juce::String ("/nonexistent/A.vst3"), juce::String ("builtin:comp"), pathOf ("OrvBroken"), pathOf ("OrvLatency") })
        EXPECT_EQ (sendVar (cmd ("load_plugin", { { "path", path }, { "instanceId", "new" } }))["ok"], juce::var (false)) << path;

    const auto status = fullStatus();
    EXPECT_EQ ((int) status["pluginCount"], 0) << juce::JSON::toString (status);
    EXPECT_EQ (status["instances"].size(), 0);
}

// Bundles that crash the process that opens them are probed in a child first: the load is refused, the
// bundle quarantined with the reason, the scan lists it as quarantined, and the host goes on.
TEST_F (PluginHost, BundlesThatCrashAtLoadAreProbedAndQuarantined)
{
    TempFolder included;
    auto bundleCopy = [&] (const juce::String& from, const juce::String& name)
    {
        const auto bundle = included.dir.getChildFile (name + ".vst3");
        testPlugin (from).copyDirectoryTo (bundle);
        for (const auto& so : bundle.findChildFiles (juce::File::findFiles, true, "*.so"))
            so.moveFileTo (so.getSiblingFile (name + ".so"));
        return bundle;
    };
    // The first 4,096 bytes of a real plug-in's shared object.
    auto truncate = [] (const juce::File& bundle)
    {
        for (const auto& so : bundle.findChildFiles (juce::File::findFiles, true, "*.so"))
        {
            juce::MemoryBlock head;
            ASSERT_TRUE (so.loadFileAsData (head));
            head.setSize (4096);
            ASSERT_TRUE (so.replaceWithData (head.getData(), head.getSize()));
        }
    };
    const auto gain = bundleCopy ("OrvGain", "OrvGain");
    const auto truncated = bundleCopy ("OrvGain", "OrvTruncated");
    truncate (truncated);
    const auto crashing = bundleCopy ("OrvCrashLoad", "OrvCrashLoad");
    startHost ({ "--included-plugins", included.dir.getFullPathName().toStdString() });

    for (const auto& bundle : { truncated, crashing })
    {
        const auto r = sendVar (cmd ("load_plugin", { { "path", bundle.getFullPathName() }, { "instanceId", "x" } }));
        EXPECT_EQ (r["error"].toString(), "Plugin quarantined (scan/probe failed): " + bundle.getFullPathName());
    }
    EXPECT_TRUE (host->isRunning());
    const auto listed = send (R"({"cmd":"list_plugin_quarantine"})")["quarantine"];
    ASSERT_EQ (listed.size(), 2) << juce::JSON::toString (listed);
    for (const auto& e : *listed.getArray())
        EXPECT_EQ (e["reason"].toString(), "crashed") << e["path"].toString();

    const auto scan = send (R"({"cmd":"scan_plugins"})");
    ASSERT_EQ (scan["plugins"].size(), 3) << juce::JSON::toString (scan);
    for (const auto& e : *scan["plugins"].getArray())
        EXPECT_EQ ((bool) e["quarantined"], e["name"].toString() != "OrvGain") << e["name"].toString();

    // The sound bundle loads; once its file changes it is probed again.
    ASSERT_EQ (sendVar (cmd ("load_plugin", { { "path", gain.getFullPathName() }, { "instanceId", "g" } }))["ok"], juce::var (true));
    EXPECT_EQ (sendVar (cmd ("unload_plugin", { { "instanceId", "g" } }))["ok"], juce::var (true));
    truncate (gain);
    EXPECT_EQ (sendVar (cmd ("load_plugin", { { "path", gain.getFullPathName() }, { "instanceId", "g" } }))["error"].toString(),
               "Plugin quarantined (scan/probe failed): " + gain.getFullPathName());
    EXPECT_EQ (send (R"({"cmd":"ping"})")["ok"], juce::var (true));
}

TEST_F (PluginHost, AudioUnitPathsAreRefusedOnThisPlatform)
{
    startHost();
    TempFolder tmp;
    auto au = tmp.dir.getChildFile ("Thing.component");
    au.createDirectory();
    const auto r = sendVar (cmd ("load_plugin", { { "path", au.getFullPathName() }, { "instanceId", "x" } }));
    EXPECT_EQ (r["error"].toString(), "Audio Unit plug-ins are not available on this platform (VST3 only): " + au.getFullPathName());
}

namespace
{
// A 1 kHz sine through the latency plug-in on a track routed "track:" into a bus, and the same sine inverted on a plain
// track at the level of the fader it lacks (a Utility on each side, so that its own level is the same on both). Lined
// up to the sample they cancel at the master; 256 samples (5 1/3 periods) apart they would read 2 sin(pi/3) = 1.73
// times one track's level.
juce::String cancellingTwins (const juce::File& sine, const juce::String& latencyPlugin)
{
    auto clip = [&] (const char* id) {
        return ",\"clips\":[{\"id\":\"" + juce::String (id) + "\",\"path\":" + juce::JSON::toString (sine.getFullPathName())
             + ",\"startBeat\":0,\"lengthBeats\":8}]";
    };
    // One fader at centre: 0.85 cos(pi/4); the routed sine passes two, the plain one its own at this gain.
    const juce::String oneFader (0.85 * std::cos (juce::MathConstants<double>::pi / 4.0), 9);
    return "{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":true,\"loopStartBeat\":0,\"loopEndBeat\":8,\"arrangementBeats\":8},\"tracks\":["
           "{\"id\":\"src\",\"mixer\":{\"gain\":1,\"pan\":0.5},\"routing\":{\"outputType\":\"track:bus\"},\"devices\":[{\"instanceId\":\"lat\",\"path\":"
           + juce::JSON::toString (latencyPlugin) + ",\"params\":{\"Gain\":1}}]" + clip ("c1") + "},"
           "{\"id\":\"bus\",\"mixer\":{\"gain\":1,\"pan\":0.5},\"devices\":[{\"instanceId\":\"same\",\"path\":\"builtin:utility\"}]},"
           "{\"id\":\"plain\",\"mixer\":{\"gain\":" + oneFader + ",\"pan\":0.5},\"devices\":[{\"instanceId\":\"inv\",\"path\":\"builtin:utility\","
           "\"params\":{\"invertL\":1,\"invertR\":1}}]" + clip ("c2") + "}]}";
}

double laneLevel (const juce::var& status, const char* id)
{
    const auto lanes = status["laneMeters"];
    for (int i = 0; lanes.isArray() && i < lanes.size(); ++i)
        if (lanes[i]["id"] == juce::var (id))
            return (double) lanes[i]["l"];
    return -1.0;
}
} // namespace

// The program playing the cancelling twins.
struct CancellingTwins : PluginHost
{
    void SetUp() override
    {
        startHost();
        const auto sine = home.dir.getChildFile ("sine.wav");
        ASSERT_TRUE (writeWav (sine, 48000.0, 1, 4 * 48000, [] (int, int64_t k) { return sineAt (1000.0, 48000.0, k, 0.5); }));
        const auto applied = send (("{\"cmd\":\"set_session\",\"session\":" + cancellingTwins (sine, pathOf ("OrvLatency")) + "}").toStdString(), 60);
        ASSERT_EQ (applied["ok"], juce::var (true)) << juce::JSON::toString (applied);
        ASSERT_EQ (send (R"({"cmd":"play"})")["ok"], juce::var (true));
    }
};

// Delay compensation in the real program, read at the master meter: the cancelling twins play on their own lanes
// while the master holds next to nothing.
TEST_F (CancellingTwins, ARoutedTrackThroughALatencyPlugInCancelsItsInvertedTwinAtTheMaster)
{
    ASSERT_EQ ((int) send (R"({"cmd":"status"})")["latencySamples"], 256);
    juce::var status;
    EXPECT_TRUE (waitUntil ([&] {
        status = send (R"({"cmd":"status_lite"})");
        return laneLevel (status, "bus") > 0.1 && laneLevel (status, "plain") > 0.1 && (double) status["meterL"] < 1.0e-4;
    })) << juce::JSON::toString (status);
}

// Patches that leave the tracks where they are keep the audio a route and a compensation delay carry: the twins go on
// cancelling through twenty patches, so the master's short-term loudness stays at its floor. Restarting the feeds and
// delay lines at each patch would let 256 samples of one twin through every time (about -25 LUFS over the 3 s).
TEST_F (CancellingTwins, PatchesWhilePlayingKeepTheDelayLinesAndRoutesPlaying)
{
    juce::var status;
    ASSERT_TRUE (waitUntil ([&] {
        status = send (R"({"cmd":"status_lite"})");
        return laneLevel (status, "plain") > 0.1 && (double) status["lufsS"] < -60.0;
    })) << juce::JSON::toString (status);

    for (int revision = 1; revision <= 20; ++revision)
    {
        const auto patched = send (("{\"cmd\":\"patch_session\",\"revision\":" + juce::String (revision)
                                    + ",\"patch\":{\"tracks\":[{\"id\":\"bus\",\"name\":\"Bus " + juce::String (revision)
                                    + "\",\"mixer\":{\"gain\":1,\"pan\":0.5},\"devices\":[{\"instanceId\":\"same\",\"path\":\"builtin:utility\"}]}]}}").toStdString());
        ASSERT_EQ (patched["ok"], juce::var (true)) << juce::JSON::toString (patched);
        juce::Thread::sleep (100);
        status = send (R"({"cmd":"status_lite"})");
        EXPECT_LT ((double) status["lufsS"], -60.0) << "after patch " << revision << ": " << juce::JSON::toString (status);
    }
    EXPECT_GT (laneLevel (status, "plain"), 0.1);
}

// A bypassed device adds no latency: the latency plug-in, bypassed on a track of its own (and the only plug-in, so
// also the primary one), leaves the engine latency at 0, and an impulse through it lands on the same frame as the
// same impulse on a plain track, the frame the clip holds it at, with nothing delayed for a latency that no longer
// plays.
TEST_F (PluginHost, ABypassedLatencyPlugInAddsNoLatency)
{
    startHost();
    const auto impulse = home.dir.getChildFile ("impulse.wav");
    ASSERT_TRUE (writeWav (impulse, 48000.0, 1, 48000, [] (int, int64_t k) { return k == 1000 ? 0.5f : 0.0f; }));
    auto track = [&] (const char* id, int pan, const juce::String& devices) {
        return "{\"id\":\"" + juce::String (id) + "\",\"mixer\":{\"gain\":1,\"pan\":" + juce::String (pan) + "}," + devices
             + "\"clips\":[{\"id\":\"c" + id + "\",\"path\":" + juce::JSON::toString (impulse.getFullPathName())
             + ",\"startBeat\":0,\"lengthBeats\":2}]}";
    };
    const juce::String document =
        "{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":false,\"arrangementBeats\":2},\"tracks\":["
        + track ("through", 0, "\"devices\":[{\"instanceId\":\"lat\",\"path\":" + juce::JSON::toString (pathOf ("OrvLatency"))
                                 + ",\"bypassed\":true}],")
        + "," + track ("plain", 1, {}) + "]}";
    const auto applied = send (("{\"cmd\":\"set_session\",\"session\":" + document + "}").toStdString(), 60);
    ASSERT_EQ (applied["ok"], juce::var (true)) << juce::JSON::toString (applied);
    EXPECT_EQ ((int) fullStatus()["latencySamples"], 0);

    const auto out = home.dir.getChildFile ("bounce.wav");
    const auto bounced = sendVar (cmd ("bounce", { { "path", out.getFullPathName() }, { "startBeats", 0 }, { "lengthBeats", 2 },
                                                    { "bitDepth", 32 } }));
    ASSERT_EQ (bounced["ok"], juce::var (true)) << juce::JSON::toString (bounced);
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (out));
    ASSERT_NE (reader, nullptr);
    juce::AudioBuffer<float> audio (2, (int) reader->lengthInSamples);
    ASSERT_TRUE (reader->read (&audio, 0, audio.getNumSamples(), 0, true, true));
    for (int ch = 0; ch < 2; ++ch)
    {
        int loudest = 0;
        for (int i = 1; i < audio.getNumSamples(); ++i)
            if (std::abs (audio.getSample (ch, i)) > std::abs (audio.getSample (ch, loudest)))
                loudest = i;
        EXPECT_EQ (loudest, 1000) << (ch == 0 ? "the bypassed track" : "the plain track");
        EXPECT_GT (std::abs (audio.getSample (ch, loudest)), 0.1f);
    }
}
