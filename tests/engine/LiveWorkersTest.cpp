// Live blocks with the track chains, the groups of a depth and the returns on the live workers, through the engine's
// own audio callback: the output is the same to the bit as on the audio thread alone and as a render of the session;
// no worker allocates or locks; a light session stays on the audio thread; and a device that stops and starts again
// takes its workers down and up with it.
#include "engine/HostEngine.h"
#include "platform/HeadlessAudioDevice.h"
#include "rt/DeferredDeleteQueue.h"
#include "support/AudioFileSupport.h"
#include "support/RealtimeCounter.h"
#include "support/RenderSupport.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace orvantix::test;

namespace
{
constexpr int block = 512;
constexpr double rate = 48000.0;
constexpr double beats = 6.0;   // 3 s at 120 BPM
constexpr int blocks = (int) (beats * 0.5 * rate) / block;

struct LiveWorkers : ::testing::Test
{
    juce::File source (const juce::String& name, double frequency, double amplitude)
    {
        auto f = folder.dir.getChildFile (name);
        juce::Random noise (name.hashCode());
        // Two seconds: the session loads the file whole, so that every block, live or rendered, hears it from the start.
        EXPECT_TRUE (writeWav (f, rate, 2, (int64_t) (2.0 * rate), [&] (int ch, int64_t k) {
            const float burst = (k % 24000) < 2400 ? 0.3f * (noise.nextFloat() * 2.0f - 1.0f) : 0.0f;
            return sineAt (frequency * (ch + 1), rate, k, amplitude) + burst;
        }));
        return f;
    }

    static juce::String device (const juce::String& id, const juce::String& kind, const juce::String& extra = {})
    {
        return "{\"instanceId\":\"" + id + "\",\"path\":\"builtin:" + kind + "\"" + extra + "}";
    }

    // Ten tracks with chains (two of them in each of two groups of one depth, one keyed from another track, one
    // routed into a bus track), two instruments, two returns with sends before and after the faders, the master
    // chain. `tracks` of them, when fewer are asked for.
    juce::String session (int tracks = 12)
    {
        juce::StringArray items;
        const auto eq = ",\"params\":{\"b1Gain\":0.6,\"b4Gain\":0.7,\"b8Gain\":0.4}";
        for (int t = 0; t < 10 && t < tracks; ++t)
        {
            const auto file = source ("s" + juce::String (t) + ".wav", 110.0 * (1 + t % 5), 0.3);
            juce::String body = "{\"id\":\"t" + juce::String (t) + "\",\"mixer\":{\"gain\":0.6,\"pan\":" + juce::String ((t % 9) / 8.0) + "},"
                                "\"sends\":[" + juce::String (0.1 * (t % 4)) + "," + juce::String (0.05 * (t % 3)) + "],"
                                "\"clips\":[{\"id\":\"c" + juce::String (t) + "\",\"path\":" + juce::JSON::toString (file.getFullPathName())
                              + ",\"startBeat\":" + juce::String (0.25 * (t % 3)) + ",\"lengthBeats\":6}],\"devices\":["
                              + device ("eq" + juce::String (t), "eq-eight", eq) + ",";
            if (t == 3)
                body += device ("cmp3", "compressor", ",\"sidechainTrackId\":\"t0\",\"params\":{\"sidechainOn\":1,\"threshold\":0.2}");
            else
                body += device ("cmp" + juce::String (t), "compressor");
            body += "," + device ("sat" + juce::String (t), "saturator") + "]";
            if (t == 1 || t == 2)
                body += ",\"groupId\":\"ga\"";
            if (t == 4 || t == 5)
                body += ",\"groupId\":\"gb\"";
            if (t == 6)
                body += ",\"routing\":{\"outputType\":\"track:t7\",\"outputChannel\":\"postFx\"}";
            items.add (body + "}");
        }
        for (int m = 0; m < 2 && 10 + m < tracks; ++m)
        {
            juce::StringArray notes;
            for (int i = 0; i < 12; ++i)
                notes.add ("{\"pitch\":" + juce::String (48 + 12 * m + (i % 3) * 4) + ",\"startBeat\":" + juce::String (i * 0.5)
                           + ",\"lengthBeats\":0.4,\"velocity\":0.7}");
            items.add ("{\"id\":\"m" + juce::String (m) + "\",\"kind\":\"midi\",\"sends\":[0.2,0.2],\"devices\":["
                       + device ("syn" + juce::String (m), "analog") + "],\"midiClips\":[{\"id\":\"mc" + juce::String (m)
                       + "\",\"startBeat\":0,\"lengthBeats\":6,\"notes\":[" + notes.joinIntoString (",") + "]}]}");
        }
        items.add ("{\"id\":\"r0\",\"kind\":\"return\",\"devices\":[" + device ("verb", "reverb") + "]}");
        items.add ("{\"id\":\"r1\",\"kind\":\"return\",\"devices\":[" + device ("echo", "delay") + "]}");
        return "{\"version\":2,\"transport\":{\"bpm\":120,\"arrangementBeats\":6},\"sendsPre\":[true,false],"
               "\"groups\":[{\"id\":\"ga\",\"sends\":[0.2,0],\"devices\":[" + device ("gacmp", "compressor") + "]},"
               "{\"id\":\"gb\",\"mixer\":{\"gain\":0.8},\"devices\":[" + device ("gbsat", "saturator") + "]}],"
               "\"tracks\":[" + items.joinIntoString (",") + "],"
               "\"master\":{\"devices\":[" + device ("lim", "limiter") + "]}}";
    }

    // Plays `count` blocks of the session from its start through the engine's callback and returns the two output
    // channels, interleaved; `workers` live workers (0: the audio thread alone), which every block hands its chains
    // to (the cost rule set to hand over at once).
    std::vector<float> play (HostEngine& engine, const juce::String& document, int workers, int count = blocks)
    {
        engine.prepareTransport (rate, block);
        EXPECT_EQ (engine.setSession (juce::JSON::parse (document)), juce::String());
        engine.chains().setLiveThreshold (0.0f);
        if (workers > 0)
        {
            engine.chains().liveWorkers().start (workers);
            engine.refreshLivePlan();
        }
        engine.play();
        EXPECT_TRUE (engine.transport().playing());
        const auto misses = engine.scheduler().store().misses();
        std::vector<float> left (block), right (block), out;
        float* outputs[2] = { left.data(), right.data() };
        for (int b = 0; b < count; ++b)
        {
            engine.audioDeviceIOCallbackWithContext (nullptr, 0, outputs, 2, block, {});
            for (int i = 0; i < block; ++i)
            {
                out.push_back (left[(size_t) i]);
                out.push_back (right[(size_t) i]);
            }
        }
        // Every frame the clips read was there.
        EXPECT_EQ (engine.scheduler().store().misses(), misses);
        return out;
    }

    // Opens the headless device and attaches the engine to it, as the program does; the caller ASSERTs the result.
    static bool openHeadless (HostEngine& engine)
    {
        auto& manager = engine.device().manager();
        if (! manager.initialise (0, 2, nullptr, true).isEmpty())
            return false;
        manager.setCurrentAudioDeviceType (orvantix::platform::HeadlessAudioIODeviceType::typeName, true);
        if (manager.getCurrentAudioDevice() == nullptr)
            return false;
        manager.addAudioCallback (&engine);
        return true;
    }

    static void finish (HostEngine& engine)
    {
        engine.unload();
        DeferredDeleteQueue::instance().flushAll();
    }

    TempFolder folder;
};

// The samples of a 32-bit float WAV file's data chunk.
std::vector<float> samplesOf (const juce::MemoryBlock& wav)
{
    std::vector<float> samples;
    const auto* data = static_cast<const char*> (wav.getData());
    for (size_t at = 12; at + 8 <= wav.getSize();)
    {
        uint32_t size = 0;
        std::memcpy (&size, data + at + 4, 4);
        if (std::memcmp (data + at, "data", 4) == 0)
        {
            samples.resize (std::min<size_t> (size, wav.getSize() - at - 8) / 4);
            std::memcpy (samples.data(), data + at + 8, samples.size() * 4);
            break;
        }
        at += 8 + size + (size & 1u);
    }
    return samples;
}

size_t firstDifference (const std::vector<float>& a, const std::vector<float>& b)
{
    const size_t n = std::min (a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (std::memcmp (&a[i], &b[i], sizeof (float)) != 0)
            return i;
    return a.size() == b.size() ? SIZE_MAX : n;
}
} // namespace

// The session on the audio thread alone, on three workers beside it (every block handing its tracks, its groups and
// its returns over), and rendered: the same samples to the bit. No worker allocates or takes a lock on the way.
TEST_F (LiveWorkers, TheOutputIsTheAudioThreadsAloneAndTheRenders)
{
    const auto document = session();
    std::vector<float> alone, shared;
    {
        HostEngine engine;
        alone = play (engine, document, 0);
        EXPECT_EQ (engine.chains().liveBlocksOnWorkers(), 0u);
        finish (engine);
    }
    {
        HostEngine engine;
        const RealtimeCounter::OtherAudioThreads workers;
        shared = play (engine, document, 3);
        // Every block but the first (which took the plan up) ran its tracks on the workers, and they took a share.
        EXPECT_GE (engine.chains().liveBlocksOnWorkers(), (uint64_t) blocks - 1);
        EXPECT_GT (engine.chains().liveWorkers().tasksOnWorkers(), 0u);
        EXPECT_EQ (workers.allocations(), 0);
        EXPECT_EQ (workers.locks(), 0);
        finish (engine);
    }
    float peak = 0.0f;
    for (float v : alone)
        peak = std::max (peak, std::abs (v));
    EXPECT_GT (peak, 0.05f);
    ASSERT_EQ (alone.size(), shared.size());
    const auto at = firstDifference (alone, shared);
    EXPECT_EQ (at, SIZE_MAX) << "the live output with workers differs at " << at << ": "
                             << (at < alone.size() ? alone[at] : 0.0f) << " against " << (at < shared.size() ? shared[at] : 0.0f);

    HostEngine engine;
    engine.prepareTransport (rate, block);
    ASSERT_EQ (engine.setSession (juce::JSON::parse (document)), juce::String());
    engine.chains().setRenderWorkers (0);
    const auto rendered = samplesOf (renderedBytes (engine, folder.dir.getChildFile ("render.wav"), 0.0, beats));
    ASSERT_GE (rendered.size(), alone.size());
    const auto played = std::vector<float> (rendered.begin(), rendered.begin() + (long) alone.size());
    EXPECT_EQ (firstDifference (played, shared), SIZE_MAX) << "the live output with workers differs from the render";
    finish (engine);
}

// A light session (few chains, cheap ones) stays on the audio thread under the default rule; a heavy one goes over.
TEST_F (LiveWorkers, ALightSessionStaysOnTheAudioThread)
{
    HostEngine engine;
    engine.prepareTransport (rate, block);
    const juce::String light = "{\"version\":2,\"transport\":{\"bpm\":120},\"tracks\":["
                               "{\"id\":\"a\",\"devices\":[" + device ("ua", "utility") + "]},{\"id\":\"b\",\"devices\":["
                             + device ("ub", "utility") + "]}]}";
    ASSERT_EQ (engine.setSession (juce::JSON::parse (light)), juce::String());
    engine.chains().liveWorkers().start (3);
    engine.refreshLivePlan();
    engine.play();
    std::vector<float> left (block), right (block);
    float* outputs[2] = { left.data(), right.data() };
    for (int b = 0; b < 100; ++b)
        engine.audioDeviceIOCallbackWithContext (nullptr, 0, outputs, 2, block, {});
    EXPECT_LT (engine.chains().liveChainMicros(), TrackChains::defaultLiveThresholdMicros);
    EXPECT_EQ (engine.chains().liveBlocksOnWorkers(), 0u);
    EXPECT_EQ (engine.chains().liveWorkers().tasksOnWorkers(), 0u);

    // The same engine with a threshold its chains reach: the blocks go over, and come back below 60 % of it.
    engine.chains().setLiveThreshold (engine.chains().liveChainMicros() * 0.5f);
    for (int b = 0; b < 100; ++b)
        engine.audioDeviceIOCallbackWithContext (nullptr, 0, outputs, 2, block, {});
    const auto handedOver = engine.chains().liveBlocksOnWorkers();
    EXPECT_GT (handedOver, 0u);
    engine.chains().setLiveThreshold (1.0e6f);
    for (int b = 0; b < 100; ++b)
        engine.audioDeviceIOCallbackWithContext (nullptr, 0, outputs, 2, block, {});
    EXPECT_LE (engine.chains().liveBlocksOnWorkers() - handedOver, 1u);
    finish (engine);
}

// Asked for, the engine starts the workers with the device and stops them with it, and a device restart brings them
// back; a block of a graph the plan was not made for runs on the audio thread alone until the timer plans it. Not
// asked for, the audio thread plays alone.
TEST_F (LiveWorkers, TheWorkersStartAndStopWithTheDevice)
{
    {
        ::unsetenv ("ORVANTIX_LIVE_WORKERS");
        HostEngine engine;
        ASSERT_TRUE (openHeadless (engine));
        EXPECT_EQ (engine.chains().liveWorkers().threads(), 0);
        engine.device().manager().removeAudioCallback (&engine);
        finish (engine);
    }
    ::setenv ("ORVANTIX_LIVE_WORKERS", "3", 1);
    struct Unset { ~Unset() { ::unsetenv ("ORVANTIX_LIVE_WORKERS"); } } unsetAfter;
    HostEngine engine;
    ASSERT_TRUE (openHeadless (engine));
    auto& manager = engine.device().manager();
    EXPECT_GT (engine.chains().liveWorkers().threads(), 0);
    ASSERT_EQ (engine.setSession (juce::JSON::parse (session())), juce::String());
    engine.chains().setLiveThreshold (0.0f);
    engine.refreshLivePlan();
    engine.play();
    EXPECT_TRUE (waitFor ([&] { return engine.chains().liveBlocksOnWorkers() > 20; }, 10000));

    manager.closeAudioDevice();
    EXPECT_EQ (engine.chains().liveWorkers().threads(), 0);
    manager.restartLastAudioDevice();
    ASSERT_NE (manager.getCurrentAudioDevice(), nullptr);
    EXPECT_GT (engine.chains().liveWorkers().threads(), 0);
    const auto before = engine.chains().liveBlocksOnWorkers();
    engine.play();
    EXPECT_TRUE (waitFor ([&] { return engine.chains().liveBlocksOnWorkers() > before + 20; }, 10000));
    manager.removeAudioCallback (&engine);
    finish (engine);
    EXPECT_EQ (engine.chains().liveWorkers().threads(), 0);
}
