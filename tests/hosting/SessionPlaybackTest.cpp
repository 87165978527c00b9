// A session played through the engine's own audio callback, driven block by block as a device thread would: delay
// compensation of a real plug-in's latency, and the real-time rule while the session plays, is patched and re-applied.
#include "CallbackRig.h"
#include "TestPlugins.h"
#include "engine/HostEngine.h"
#include "hosting/PluginBridge.h"
#include "render/OfflineRenderer.h"
#include "rt/DeferredDeleteQueue.h"
#include "support/AudioFileSupport.h"
#include "support/PartAccess.h"
#include "support/RealtimeCounter.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>

using namespace orvantix::test;


// An impulse through a plug-in of 256 samples' latency (hard left) and the same impulse on a plain track (hard right)
// reach the output on the same sample, 256 samples after the impulse itself.
TEST (SessionPlayback, DelayCompensationLinesUpATrackThroughALatencyPlugInWithAPlainTrack)
{
    CallbackRig rig;
    const int64_t at = 1000;
    const auto f = rig.impulse ("impulse.wav", at);
    const auto latency = juce::JSON::toString (testPlugin ("OrvLatency").getFullPathName());
    const auto doc = "{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":false,\"arrangementBeats\":8},\"tracks\":["
                   + CallbackRig::track ("a", f, 0.0, "[{\"instanceId\":\"lat\",\"path\":" + latency + ",\"params\":{\"Gain\":1}}]") + ","
                   + CallbackRig::track ("b", f, 1.0) + "]}";
    ASSERT_EQ (rig.apply (doc), "");
    EXPECT_EQ (rig.engine.chains().engineLatency(), 256);
    rig.engine.play();
    ASSERT_TRUE (rig.engine.transport().playing());
    for (int i = 0; i < 6; ++i)
        rig.runBlock();

    const int left = CallbackRig::loudestFrame (rig.captured[0]);
    const int right = CallbackRig::loudestFrame (rig.captured[1]);
    EXPECT_EQ (left, at + 256);
    EXPECT_EQ (right, at + 256);
    EXPECT_GT (std::abs (rig.captured[0][(size_t) left]), 0.1f);
    EXPECT_GT (std::abs (rig.captured[1][(size_t) right]), 0.1f);
}

// While a session with built-in devices, a group, a keyed compressor and a reverb return plays, is changed by
// set_mixer and is applied again, the callback allocates nothing and takes no lock.
TEST (SessionPlayback, TheCallbackNeitherAllocatesNorLocksWhileASessionPlaysAndChanges)
{
    CallbackRig rig;
    const auto a = rig.folder.dir.getChildFile ("a.wav");
    ASSERT_TRUE (writeWav (a, 48000.0, 2, 96000, [] (int c, int64_t k) { return sineAt (c == 0 ? 220.0 : 330.0, 48000.0, k, 0.5); }));
    const juce::String doc =
        "{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":true,\"loopStartBeat\":0,\"loopEndBeat\":2,\"arrangementBeats\":4},"
        "\"groups\":[{\"id\":\"g\"}],\"tracks\":["
        + CallbackRig::track ("a", a, 0.3, "[{\"instanceId\":\"eq\",\"path\":\"builtin:eq-eight\"},{\"instanceId\":\"sat\",\"path\":\"builtin:saturator\"}]")
        + "," + CallbackRig::track ("b", a, 0.7, "[{\"instanceId\":\"comp\",\"path\":\"builtin:compressor\",\"sidechainTrackId\":\"a\"},"
                                               "{\"instanceId\":\"util\",\"path\":\"builtin:utility\"}]")
        + ",{\"id\":\"r\",\"kind\":\"return\",\"devices\":[{\"instanceId\":\"verb\",\"path\":\"builtin:reverb\"}]}],"
        "\"master\":{\"devices\":[{\"instanceId\":\"lim\",\"path\":\"builtin:limiter\"}]}}";
    auto withSendsAndGroup = juce::JSON::parse (doc);
    ASSERT_TRUE (withSendsAndGroup.isObject());
    withSendsAndGroup["tracks"][0].getDynamicObject()->setProperty ("groupId", "g");
    withSendsAndGroup["tracks"][0].getDynamicObject()->setProperty ("sends", juce::Array<juce::var> { 0.4 });
    ASSERT_EQ (rig.engine.setSession (withSendsAndGroup), "");
    rig.engine.play();

    rig.runCounted (40);
    EXPECT_GT (rig.engine.meters().telemetry().masterLevels().peakL, 0.0f);
    ASSERT_EQ (rig.engine.setMixer (juce::JSON::parse (R"({"tracks":[{"id":"a","gain":0.3,"sends":[0.8]},{"id":"b","muted":true}]})")), "");
    rig.runCounted (40);
    ASSERT_EQ (rig.engine.setSession (withSendsAndGroup), "");
    rig.runCounted (40);
    rig.expectNoAllocationOrLock();
}

// The callback runs on a thread of its own, as a device's would, while the message thread applies sessions, changes
// the mixer (and with it the send delay lines) and refreshes delay compensation: the threaded part that
// ThreadSanitizer checks.
TEST (SessionPlaybackThreads, ApplyAndMixerEditsRunBesideTheCallback)
{
    CallbackRig rig;
    const auto a = rig.folder.dir.getChildFile ("a.wav");
    ASSERT_TRUE (writeWav (a, 48000.0, 1, 48000, [] (int, int64_t k) { return sineAt (440.0, 48000.0, k, 0.5); }));
    const auto latency = juce::JSON::toString (testPlugin ("OrvLatency").getFullPathName());
    const juce::String doc = "{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":true,\"loopStartBeat\":0,\"loopEndBeat\":2},\"tracks\":["
                           + CallbackRig::track ("a", a, 0.5, "[{\"instanceId\":\"comp\",\"path\":\"builtin:compressor\",\"sidechainTrackId\":\"b\"}]")
                           + "," + CallbackRig::track ("b", a, 0.5, "[{\"instanceId\":\"lat\",\"path\":" + latency + "}]")
                           + ",{\"id\":\"r\",\"kind\":\"return\"}]}";
    ASSERT_EQ (rig.apply (doc), "");
    rig.engine.play();

    DeviceThread device (rig);
    for (int i = 0; i < 6; ++i)
    {
        // Sends from both tracks, one behind the latency plug-in, switched on and off: the send delay lines are
        // replaced while the callback plays through them.
        const juce::String send = i % 2 == 0 ? "0.5" : "0";
        EXPECT_EQ (rig.engine.setMixer (juce::JSON::parse ("{\"tracks\":[{\"id\":\"a\",\"gain\":" + juce::String (0.2 + 0.1 * i)
                                                           + ",\"sends\":[" + send + "]},{\"id\":\"b\",\"sends\":[0.5]}]}")), "");
        EXPECT_EQ (rig.engine.chains().delays().publishedPathAmounts() != nullptr, i % 2 == 0) << "only a's send needs a delay";
        EXPECT_EQ (rig.apply (doc), "");
        rig.engine.refreshCachedLatency();
        EXPECT_TRUE (device.advances());
    }
    EXPECT_GT (rig.engine.meters().telemetry().masterLevels().peakL, 0.0f);
}

// The lane meters, read beside the callback as the status replies read them, never fall silent for part of a block
// while their tracks play: a block keeps each lane's levels until its track's chain meters it again (the last track
// of three, behind a chain, is metered last). A muted track's lane reads silence.
TEST (SessionPlaybackThreads, LaneMetersHoldTheirLevelsThroughEveryBlock)
{
    CallbackRig rig;
    const auto a = rig.folder.dir.getChildFile ("a.wav");
    ASSERT_TRUE (writeWav (a, 48000.0, 1, 48000, [] (int, int64_t) { return 0.5f; }));
    auto chain = [] (const juce::String& t) {
        return "[{\"instanceId\":\"eq" + t + "\",\"path\":\"builtin:eq-eight\"},{\"instanceId\":\"u" + t + "\",\"path\":\"builtin:utility\"}]";
    };
    ASSERT_EQ (rig.apply ("{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":true,\"loopStartBeat\":0,\"loopEndBeat\":2},\"tracks\":["
                          + CallbackRig::track ("a", a, 0.5) + "," + CallbackRig::track ("b", a, 0.5, chain ("b")) + ","
                          + CallbackRig::track ("c", a, 0.5, chain ("c")) + "]}"), "");
    ASSERT_TRUE (rig.awaitPublishedGraph());
    rig.engine.play();

    const auto& telemetry = rig.engine.meters().telemetry();
    DeviceThread device (rig);
    ASSERT_TRUE (waitUntil ([&] { return telemetry.usedLanes() == 3 && telemetry.laneLevels (2).left > 0.1f; }));
    int reads = 0, silent = 0;
    const int until = device.blocks.load() + 400;
    while (device.blocks.load() < until)
    {
        for (int lane = 0; lane < 3; ++lane)
            silent += telemetry.laneLevels (lane).left < 0.1f ? 1 : 0;
        ++reads;
    }
    EXPECT_EQ (silent, 0) << "of " << reads << " readings of three lanes";

    ASSERT_EQ (rig.engine.setMixer (juce::JSON::parse (R"({"tracks":[{"id":"c","muted":true}]})")), "");
    EXPECT_TRUE (waitUntil ([&] { return telemetry.laneLevels (2).left == 0.0f; }));
    EXPECT_TRUE (device.advances());
    EXPECT_EQ (telemetry.laneLevels (2).left, 0.0f);
    EXPECT_GT (telemetry.laneLevels (1).left, 0.1f);
}

// A seek while the transport plays lands whenever it comes, the middle of a block included: the block that was
// running when it came neither moves the position back to where that block ends nor stops the transport there.
TEST (SessionPlaybackThreads, ASeekWhileABlockRunsStands)
{
    CallbackRig rig;
    const auto a = rig.folder.dir.getChildFile ("a.wav");
    ASSERT_TRUE (writeWav (a, 48000.0, 1, 48000, [] (int, int64_t k) { return sineAt (440.0, 48000.0, k, 0.5); }));
    const juce::String chain = "[{\"instanceId\":\"eq\",\"path\":\"builtin:eq-eight\"},{\"instanceId\":\"rv\",\"path\":\"builtin:reverb\"}]";
    ASSERT_EQ (rig.apply ("{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":false,\"arrangementBeats\":8000},\"tracks\":["
                          + CallbackRig::track ("a", a, 0.5, chain) + "]}"), "");
    rig.engine.play();

    DeviceThread device (rig);
    ASSERT_TRUE (device.advances());
    int lost = 0;
    for (int i = 0; i < 80; ++i)
    {
        // Far apart, so that no block runs on from one to the next while the test waits.
        const double target = 90.0 * (i + 1);
        rig.engine.seekBeats (target);
        EXPECT_TRUE (device.advances());
        const double at = rig.engine.transport().position();
        lost += at >= target && at < target + 90.0 ? 0 : 1;
    }
    EXPECT_EQ (lost, 0) << "seeks of 80 the blocks undid";
    EXPECT_TRUE (rig.engine.transport().playing());
}

// set_mixer republishes the session with its new values but without a playback reset: the prefetch generation and
// the stretch voices carry on, and the new gain is heard.
TEST (SessionPlayback, SetMixerRepublishesWithoutAPlaybackReset)
{
    CallbackRig rig;
    const auto a = rig.folder.dir.getChildFile ("a.wav");
    ASSERT_TRUE (writeWav (a, 48000.0, 1, 48000, [] (int, int64_t) { return 0.5f; }));
    ASSERT_EQ (rig.apply ("{\"version\":2,\"transport\":{\"bpm\":120},\"tracks\":[" + CallbackRig::track ("a", a, 0.5) + "]}"), "");
    rig.engine.play();
    rig.runBlock();
    const float before = rig.output[0][100];
    ASSERT_GT (before, 0.0f);

    const auto generation = PrefetchTestAccess::generation (ClipSchedulerTestAccess::prefetch (rig.engine.scheduler()));
    VoiceBankTestAccess::resetAll (rig.engine.scheduler().voices()).store (false);
    const auto graph = rig.engine.scheduler().publishedGraph();
    ASSERT_EQ (rig.engine.setMixer (juce::JSON::parse (R"({"tracks":[{"id":"a","gain":0.5}]})")), "");
    EXPECT_NE (rig.engine.scheduler().publishedGraph(), graph);
    EXPECT_EQ (PrefetchTestAccess::generation (ClipSchedulerTestAccess::prefetch (rig.engine.scheduler())), generation);
    EXPECT_FALSE (VoiceBankTestAccess::resetAll (rig.engine.scheduler().voices()).load());
    rig.runBlock();
    EXPECT_NEAR (rig.output[0][100], before * 0.5f, 1.0e-5f);
}

// Routed tracks and post-chain sends are compensated once, along the path their audio really takes: a track routed
// "track:" into a bus that holds the latency plug-in, and the reverb-less return fed after that plug-in, both line up
// with a plain track (hard right) on the left channel.
TEST (SessionPlayback, RoutedTracksAndPostChainSendsAreCompensatedAlongTheirPath)
{
    CallbackRig files;
    const auto f = files.impulse ("impulse.wav", 1000);
    const auto path = juce::JSON::toString (f.getFullPathName());
    const auto latency = juce::JSON::toString (testPlugin ("OrvLatency").getFullPathName());
    auto clipTrack = [&] (const juce::String& id, const juce::String& extra) {
        return "{\"id\":\"" + id + "\",\"mixer\":{\"gain\":1,\"pan\":0}," + extra + "\"clips\":[{\"id\":\"c" + id + "\",\"path\":" + path
             + ",\"startBeat\":0,\"lengthBeats\":8}]}";
    };
    const auto plain = "{\"id\":\"plain\",\"mixer\":{\"gain\":1,\"pan\":1},\"clips\":[{\"id\":\"cp\",\"path\":" + path
                     + ",\"startBeat\":0,\"lengthBeats\":8}]}";
    const auto latencyDevice = "[{\"instanceId\":\"lat\",\"path\":" + latency + ",\"params\":{\"Gain\":1}}]";
    const juce::String routed = clipTrack ("src", "\"routing\":{\"outputType\":\"track:bus\"},") + ","
                              + "{\"id\":\"bus\",\"mixer\":{\"gain\":1,\"pan\":0},\"devices\":" + latencyDevice + "}," + plain;
    // The sending track itself goes nowhere: only its post-chain send reaches the master.
    const juce::String sent = clipTrack ("dry", "\"routing\":{\"outputType\":\"sendsOnly\"},\"sends\":[1],\"devices\":" + latencyDevice + ",") + ","
                            + "{\"id\":\"ret\",\"kind\":\"return\",\"mixer\":{\"gain\":1,\"pan\":0}}," + plain;
    for (const auto& [name, tracks] : { std::pair<const char*, juce::String> { "routed", routed }, { "post send", sent } })
    {
        CallbackRig rig;
        ASSERT_EQ (rig.apply ("{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":false,\"arrangementBeats\":8},\"tracks\":[" + tracks + "]}"), "")
            << name;
        EXPECT_EQ (rig.engine.chains().engineLatency(), 256) << name;
        rig.engine.play();
        for (int i = 0; i < 6; ++i)
            rig.runBlock();
        EXPECT_EQ (CallbackRig::loudestFrame (rig.captured[0]), 1256) << name;
        EXPECT_EQ (CallbackRig::loudestFrame (rig.captured[1]), 1256) << name;
    }
}

// An active External Audio Effect sends its strip to the hardware outputs it names: with hwOutStart 15 and stereo,
// only output 15 of 16 carries the send; with the input side closed its return is silence.
TEST (SessionPlayback, AnExternalAudioEffectSendsToTheOutputItNames)
{
    CallbackRig rig;
    const auto a = rig.folder.dir.getChildFile ("a.wav");
    ASSERT_TRUE (writeWav (a, 48000.0, 1, 48000, [] (int, int64_t) { return 0.5f; }));
    ASSERT_EQ (rig.apply ("{\"version\":2,\"tracks\":[" + CallbackRig::track ("a", a, 0.5, "[{\"instanceId\":\"ext\",\"path\":\"builtin:external-audio-effect\"}]")
                          + "]}"), "");
    auto* ext = rig.engine.slots().findPlugin ("ext");
    ASSERT_NE (ext, nullptr);
    auto* out = ext->findParamUnlocked ("hwOutStart");
    ASSERT_NE (out, nullptr);
    out->setValueNotifyingHost (dynamic_cast<juce::RangedAudioParameter*> (out)->convertTo0to1 (15.0f));
    rig.engine.play();

    std::vector<std::vector<float>> channels (16, std::vector<float> (block, 0.0f));
    std::vector<float*> pointers;
    for (auto& c : channels)
        pointers.push_back (c.data());
    rig.engine.audioDeviceIOCallbackWithContext (nullptr, 0, pointers.data(), 16, block, {});
    auto peak = [&] (int ch) { float p = 0.0f; for (float v : channels[(size_t) ch]) p = std::max (p, std::abs (v)); return p; };
    EXPECT_GT (peak (15), 0.1f);
    EXPECT_EQ (peak (14), 0.0f);
}

// The return of an External Audio Effect is the hardware input of live play. A render has no hardware loop: the
// input still holds the last block the device gave, and the return is silence rather than that block in every
// block of the file.
TEST (SessionPlayback, AnExternalAudioEffectReturnsSilenceInARender)
{
    CallbackRig rig;
    const auto a = rig.folder.dir.getChildFile ("a.wav");
    ASSERT_TRUE (writeWav (a, 48000.0, 1, 96000, [] (int, int64_t) { return 0.5f; }));
    ASSERT_EQ (rig.apply ("{\"version\":2,\"transport\":{\"arrangementBeats\":2},\"tracks\":["
                          + CallbackRig::track ("a", a, 0.5, "[{\"instanceId\":\"ext\",\"path\":\"builtin:external-audio-effect\"}]")
                          + "]}"), "");
    rig.engine.device().manager().closeAudioDevice();   // the blocks are run by hand
    rig.engine.device().setInputOpen (true);
    rig.engine.play();
    std::vector<float> inL (block, 0.25f), inR (block, 0.25f);
    const float* inputs[] = { inL.data(), inR.data() };
    for (int i = 0; i < 4; ++i)
        rig.engine.audioDeviceIOCallbackWithContext (inputs, 2, rig.pointers, 2, block, {});
    float live = 0.0f;
    for (float v : rig.output[0])
        live = std::max (live, std::abs (v));
    ASSERT_GT (live, 0.05f) << "the return plays the input live";

    RenderRequest r;
    r.outputFile = rig.folder.dir.getChildFile ("render.wav");
    r.lengthBeats = 1.0;
    r.bitDepth = 32;
    const auto result = rig.engine.renderer().bounce (r);
    ASSERT_TRUE (result.error.isEmpty()) << result.error;
    EXPECT_EQ (result.peak, 0.0f);
}

namespace
{
// A track with an impulse clip, and chains of OrvLatency instances (each really delays by the 256 samples it reports).
struct LatencySession
{
    CallbackRig files;
    juce::String pluginPath = juce::JSON::toString (testPlugin ("OrvLatency").getFullPathName());

    juce::String impulseAt (int64_t at)
    {
        return juce::JSON::toString (files.impulse ("impulse" + juce::String (at) + ".wav", at).getFullPathName());
    }

    juce::String latencyChain (const juce::String& prefix, int instances) const
    {
        juce::StringArray devices;
        for (int i = 0; i < instances; ++i)
            devices.add ("{\"instanceId\":\"" + prefix + juce::String (i) + "\",\"path\":" + pluginPath + ",\"params\":{\"Gain\":1}}");
        return "[" + devices.joinIntoString (",") + "]";
    }

    // extra: more members of the track object, each followed by a comma; impulseAt < 0: no clip.
    juce::String track (const juce::String& id, double pan, int latencyInstances, int64_t impulse, const juce::String& extra = {},
                        double lengthBeats = 8.0)
    {
        auto text = "{\"id\":\"" + id + "\",\"mixer\":{\"gain\":1,\"pan\":" + juce::String (pan) + "}," + extra
                  + "\"devices\":" + latencyChain (id, latencyInstances);
        if (impulse >= 0)
            text += ",\"clips\":[{\"id\":\"c" + id + "\",\"path\":" + impulseAt (impulse) + ",\"startBeat\":0,\"lengthBeats\":" + juce::String (lengthBeats) + "}]";
        return text + "}";
    }

    // Plays the tracks for `blocks` blocks; the frames of both output channels where impulses landed.
    static void play (const juce::String& tracks, int blocks, int expectedLatency, std::vector<int>& left, std::vector<int>& right,
                      const juce::String& name)
    {
        CallbackRig rig;
        ASSERT_EQ (rig.apply ("{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":false,\"arrangementBeats\":8},\"tracks\":[" + tracks + "]}"), "")
            << name;
        EXPECT_EQ (rig.engine.chains().engineLatency(), expectedLatency) << name;
        rig.engine.play();
        for (int i = 0; i < blocks; ++i)
            rig.runBlock();
        left = CallbackRig::impulseFrames (rig.captured[0]);
        right = CallbackRig::impulseFrames (rig.captured[1]);
    }
};
} // namespace

// A track routed "track:" into another track is compensated for its own chain as well as for the path of its target:
// it reaches the output on the same sample as a plain track (hard right), and a bus's own clip stays in line with the
// feeds it receives. Every impulse is at 1000 samples unless its row says otherwise.
TEST (SessionPlayback, ATrackRoutedIntoAnotherTrackLinesUpWithItsOwnChainCounted)
{
    LatencySession s;
    const auto to = [] (const char* target, const char* tap = "") {
        return juce::String ("\"routing\":{\"outputType\":\"track:") + target + "\",\"outputChannel\":\"" + tap + "\"},";
    };
    struct Case
    {
        const char* name;
        juce::String tracks;
        int latency;
        std::vector<int> left;
    };
    const Case cases[] = {
        { "a routed track with latency into a plain bus", s.track ("src", 0, 1, 1000, to ("bus")) + "," + s.track ("bus", 0, 0, -1), 256, { 1256 } },
        { "latency on both sides of the route", s.track ("src", 0, 1, 1000, to ("bus")) + "," + s.track ("bus", 0, 1, -1), 512, { 1512 } },
        { "two feeds of different latency and the bus's own clip",
          s.track ("slow", 0, 2, 1000, to ("bus")) + "," + s.track ("fast", 0, 0, 3000, to ("bus")) + "," + s.track ("bus", 0, 1, 5000),
          768, { 1768, 3768, 5768 } },
        { "a chain of routes", s.track ("first", 0, 1, 1000, to ("second")) + "," + s.track ("second", 0, 1, 3000, to ("bus")) + ","
                                 + s.track ("bus", 0, 0, -1),
          512, { 1512, 3512 } },
        { "a route taken before the chain", s.track ("src", 0, 1, 1000, to ("bus", "preFx")) + "," + s.track ("bus", 0, 1, -1), 256, { 1256 } },
        { "a bus listed before its source", s.track ("bus", 0, 0, -1) + "," + s.track ("src", 0, 1, 1000, to ("bus")), 256, { 1256 } },
    };
    for (const auto& c : cases)
    {
        std::vector<int> left, right;
        LatencySession::play (c.tracks + "," + s.track ("plain", 1, 0, 1000), 14, c.latency, left, right, c.name);
        EXPECT_EQ (left, c.left) << c.name;
        EXPECT_EQ (right, std::vector<int> { 1000 + c.latency }) << c.name;
    }
}

// Several post-chain senders of different chain latency into one return: each wet impulse arrives as late as the plain
// track's dry one, whatever the chain it left from.
TEST (SessionPlayback, EverySenderIntoOneReturnLinesUp)
{
    LatencySession s;
    const juce::String sendOnly = "\"routing\":{\"outputType\":\"sendsOnly\"},\"sends\":[1],";
    const auto returnTrack = "{\"id\":\"ret\",\"kind\":\"return\",\"mixer\":{\"gain\":1,\"pan\":0}}";
    std::vector<int> left, right;
    LatencySession::play (s.track ("none", 0, 0, 1000, sendOnly) + "," + s.track ("one", 0, 1, 3000, sendOnly) + ","
                              + s.track ("two", 0, 2, 5000, sendOnly) + "," + returnTrack + "," + s.track ("plain", 1, 0, 1000),
                          14, 512, left, right, "three senders");
    EXPECT_EQ (left, (std::vector<int> { 1512, 3512, 5512 }));
    EXPECT_EQ (right, std::vector<int> { 1512 });

    // The return's own chain counts once on top of the slowest send.
    LatencySession::play (s.track ("none", 0, 0, 1000, sendOnly) + "," + s.track ("one", 0, 1, 3000, sendOnly) + ","
                              + "{\"id\":\"ret\",\"kind\":\"return\",\"mixer\":{\"gain\":1,\"pan\":0},\"devices\":" + s.latencyChain ("r", 1) + "},"
                              + s.track ("plain", 1, 0, 1000),
                          14, 512, left, right, "a return with latency");
    EXPECT_EQ (left, (std::vector<int> { 1512, 3512 }));
    EXPECT_EQ (right, std::vector<int> { 1512 });

    // A sender whose clip ends (480 samples, 0.02 beats) right after its impulse still plays out its delayed send.
    LatencySession::play (s.track ("short", 0, 0, 470, sendOnly, 0.02) + "," + s.track ("two", 0, 2, 5000, sendOnly) + "," + returnTrack,
                          14, 512, left, right, "a sender that falls quiet");
    EXPECT_EQ (left, (std::vector<int> { 982, 5512 }));
}

// A mixer edit that leaves every latency as it was keeps what the delay lines hold: the plain track's impulse, inside
// its 256-sample delay when set_mixer comes, still reaches the output.
TEST (SessionPlayback, AMixerEditKeepsTheAudioInsideTheDelayLines)
{
    LatencySession s;
    CallbackRig rig;
    ASSERT_EQ (rig.apply ("{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":false,\"arrangementBeats\":8},\"tracks\":["
                          + s.track ("lat", 0, 1, -1) + "," + s.track ("plain", 1, 0, 1000) + "]}"), "");
    ASSERT_EQ (rig.engine.chains().engineLatency(), 256);
    rig.engine.play();
    rig.runBlock();
    rig.runBlock();   // frames 0..1023: the impulse at 1000 is in the plain track's delay line
    ASSERT_EQ (rig.engine.setMixer (juce::JSON::parse (R"({"tracks":[{"id":"lat","gain":0.5}]})")), "");
    for (int i = 0; i < 2; ++i)
        rig.runBlock();
    EXPECT_EQ (CallbackRig::impulseFrames (rig.captured[1]), std::vector<int> { 1256 });
}
