#include "engine/HostEngine.h"
#include "hosting/PluginBridge.h"
#include "TestPlugins.h"
#include "support/PartAccess.h"
#include <gtest/gtest.h>

using namespace orvantix::test;

namespace
{
SessionDeviceIR device (const juce::String& id, const juce::String& path)
{
    SessionDeviceIR d;
    d.instanceId = id;
    d.path = path;
    return d;
}

SessionIR sessionWith (std::initializer_list<SessionDeviceIR> trackDevices, std::initializer_list<SessionDeviceIR> masterDevices = {})
{
    SessionIR s;
    SessionTrackIR t;
    t.id = "t1";
    for (const auto& d : trackDevices)
        t.devices.add (d);
    s.tracks.add (t);
    for (const auto& d : masterDevices)
        s.masterDevices.add (d);
    return s;
}

juce::String nameOf (HostEngine& e, const juce::String& id)
{
    auto* b = e.slots().findPlugin (id);
    if (b == nullptr || b->deviceOnMessageThread() == nullptr)
        return {};
    return b->deviceOnMessageThread()->getName();
}

juce::String loadErrorOf (HostEngine& e, const juce::String& id)
{
    const auto errors = e.slots().loadErrors();
    const auto it = errors.find (id);
    return it != errors.end() ? it->second : juce::String();
}
} // namespace

// Runs on the message thread like a session apply and returns without waiting on any other thread.
TEST (DeviceSync, DevicesFollowTheSessionAndAChangedPathIsReloaded)
{
    HostEngine engine;
    engine.slots().setProbeProgram (probeProgram());
    const auto gain = testPlugin ("OrvGain").getFullPathName();
    const auto latency = testPlugin ("OrvLatency").getFullPathName();

    auto s = sessionWith ({ device ("a", gain), device ("b", "builtin:Utility") }, { device ("m", "builtin:nonesuch") });
    s.tracks.getReference (0).devices.getReference (0).setParam ("Gain", 0.25);
    engine.syncDevicesFromSession (s);
    EXPECT_EQ (nameOf (engine, "a"), "OrvGain");
    EXPECT_NEAR (engine.slots().findPlugin ("a")->findParamUnlocked ("Gain")->getValue(), 0.25f, 1e-6);
    EXPECT_EQ (s.tracks[0].devices[0].classId, "vst3:4f7276784f767431a1b2c3d4e5f60718"); // written into the copy
    EXPECT_EQ (nameOf (engine, "b"), "Utility");
    EXPECT_EQ (loadErrorOf (engine, "m"), "Unknown builtin effect: nonesuch");
    auto* firstA = engine.slots().findPlugin ("a")->deviceOnMessageThread();

    // Same session again: nothing is reloaded.
    engine.syncDevicesFromSession (s);
    EXPECT_EQ (engine.slots().findPlugin ("a")->deviceOnMessageThread(), firstA);

    // Same instance ids, new paths: each instance now holds the device the session names.
    const struct { juce::String a, b, nameA, nameB; } steps[] = {
        { latency, "builtin:utility", "OrvLatency", "Utility" },
        { "builtin:tilt", gain, "Tilt EQ", "OrvGain" },
        { latency, "builtin:tilt", "OrvLatency", "Tilt EQ" },
    };
    for (const auto& step : steps)
    {
        auto next = sessionWith ({ device ("a", step.a), device ("b", step.b) });
        engine.syncDevicesFromSession (next);
        EXPECT_EQ (nameOf (engine, "a"), step.nameA) << step.a;
        EXPECT_EQ (nameOf (engine, "b"), step.nameB) << step.b;
    }
    EXPECT_EQ (engine.slots().findPlugin ("a")->latency(), 256);

    // A quarantined plug-in is an error of its own instance; dropped ids are unloaded, "editor" stays.
    DeviceSlotsTestAccess::quarantine (engine.slots()).quarantinePath (gain, PluginScanPolicy::ProbeResult::crashed);
    ASSERT_EQ (engine.slots().loadPlugin (testPlugin ("OrvLatency"), {}), "");
    auto last = sessionWith ({ device ("c", gain) });
    engine.syncDevicesFromSession (last);
    EXPECT_EQ (loadErrorOf (engine, "c"), "Plugin quarantined (scan/probe failed)");
    EXPECT_EQ (loadErrorOf (engine, "m"), "");
    EXPECT_EQ (engine.slots().findPlugin ("a"), nullptr);
    EXPECT_EQ (engine.slots().findPlugin ("b"), nullptr);
    EXPECT_EQ (nameOf (engine, "editor"), "OrvLatency");
    engine.unload();
}

// A built-in device that takes only part of its state (Simpler's file that does not load) is named
// with the load errors, and a later state that applies whole clears the report.
TEST (DeviceSync, ASampleFileThatDoesNotLoadIsALoadErrorUntilOneDoes)
{
    const auto dir = juce::File::getSpecialLocation (juce::File::tempDirectory)
                         .getChildFile ("orvantix-devicesync-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
    ASSERT_TRUE (dir.createDirectory());
    const auto good = dir.getChildFile ("good.wav"), missing = dir.getChildFile ("missing.wav");
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (good.createOutputStream().release(), 48000, 1, 16, {}, 0));
        juce::AudioBuffer<float> half (1, 4800);
        half.clear();
        ASSERT_TRUE (writer != nullptr && writer->writeFromAudioSampleBuffer (half, 0, 4800));
    }
    auto chunkFor = [] (const juce::File& f) {
        const auto text = "{\"v\":2,\"path\":" + juce::JSON::toString (f.getFullPathName()) + ",\"zones\":[{\"note\":60,\"startSec\":0,\"endSec\":0.1}]}";
        return juce::Base64::toBase64 (text.toRawUTF8(), text.getNumBytesAsUTF8());
    };

    HostEngine engine;
    auto withState = [&] (const juce::File& f) {
        auto d = device ("s", "builtin:simpler");
        d.stateChunk = chunkFor (f);
        return sessionWith ({ d });
    };
    auto s = withState (missing);
    engine.syncDevicesFromSession (s);
    EXPECT_EQ (nameOf (engine, "s"), "Simpler");
    EXPECT_TRUE (loadErrorOf (engine, "s").contains (missing.getFullPathName())) << loadErrorOf (engine, "s");

    auto fixed = withState (good);
    engine.syncDevicesFromSession (fixed);
    EXPECT_EQ (loadErrorOf (engine, "s"), "");
    engine.unload();
    dir.deleteRecursively();
}

// A state chunk that does not restore is not recorded as applied: it is reported among the device load errors, and
// the next apply tries it again (and clears the report once it restores).
TEST (DeviceSync, AStateThatFailsToRestoreIsReportedAndRetried)
{
    HostEngine engine;
    auto s = sessionWith ({ device ("u", "builtin:utility") });
    s.tracks.getReference (0).devices.getReference (0).stateChunk = "not base64 !!";
    engine.syncDevicesFromSession (s);
    EXPECT_EQ (loadErrorOf (engine, "u"), "Invalid stateChunk base64");
    EXPECT_TRUE (DeviceSlotsTestAccess::appliedStateHash (engine.slots(), "u").isEmpty());

    // The same document again: retried, and reported again.
    engine.syncDevicesFromSession (s);
    EXPECT_EQ (loadErrorOf (engine, "u"), "Invalid stateChunk base64");

    // A chunk that restores clears the report.
    juce::String good;
    ASSERT_EQ (engine.slots().findPlugin ("u")->getStateChunkBase64 (good), "");
    ASSERT_TRUE (good.isNotEmpty());
    s.tracks.getReference (0).devices.getReference (0).stateChunk = good;
    engine.syncDevicesFromSession (s);
    EXPECT_EQ (loadErrorOf (engine, "u"), "");
    EXPECT_EQ (DeviceSlotsTestAccess::appliedStateHash (engine.slots(), "u"), good);
}
