#pragma once
// A session played through the engine's own audio callback inside the test program, block by block as a device
// thread would, with the outputs kept for the test to read.

#include "TestPlugins.h"
#include "engine/HostEngine.h"
#include "rt/DeferredDeleteQueue.h"
#include "support/AudioFileSupport.h"
#include "support/RealtimeCounter.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>

namespace orvantix::test
{
constexpr int block = 512;

struct CallbackRig
{
    CallbackRig()
    {
        engine.slots().setProbeProgram (probeProgram());
        engine.prepareTransport (48000.0, block);
        for (auto& channel : output)
            channel.assign (block, 0.0f);
        pointers[0] = output[0].data();
        pointers[1] = output[1].data();
    }
    ~CallbackRig()
    {
        engine.unload();
        DeferredDeleteQueue::instance().flushAll();
    }

    juce::String apply (const juce::String& document)
    {
        auto parsed = juce::JSON::parse (document);
        EXPECT_TRUE (parsed.isObject()) << document;
        return engine.setSession (parsed);
    }

    // Blocks run one by one inside a RealtimeCounter, adding up what the callback allocated and locked.
    int countedAllocations = 0, countedLocks = 0;
    void runCounted (int count)
    {
        for (int i = 0; i < count; ++i)
        {
            RealtimeCounter counter;
            engine.audioDeviceIOCallbackWithContext (nullptr, 0, pointers, 2, block, {});
            countedAllocations += counter.allocations();
            countedLocks += counter.locks();
        }
    }
    void expectNoAllocationOrLock() const
    {
        EXPECT_EQ (countedAllocations, 0);
        if (RealtimeCounter::locksAreCounted())
            EXPECT_EQ (countedLocks, 0);
    }

    // Runs blocks while the transport is stopped (they play and capture nothing) until the blocks play the graph the
    // last apply published; false when they never do. A block whose pick-up finds the published graph busy (the
    // prefetch thread reading it) keeps the one it has, so without this a clip may start a block later in one engine
    // than in another, and a stretched clip then sounds different from there on.
    bool awaitPublishedGraph (int maxBlocks = 200)
    {
        for (int i = 0; i < maxBlocks; ++i)
        {
            if (engine.block().playingGeneration() == engine.scheduler().publishedGeneration())
                return true;
            engine.audioDeviceIOCallbackWithContext (nullptr, 0, pointers, 2, block, {});
        }
        return engine.block().playingGeneration() == engine.scheduler().publishedGeneration();
    }

    // One device block; the two output channels are appended to `captured`.
    void runBlock()
    {
        engine.audioDeviceIOCallbackWithContext (nullptr, 0, pointers, 2, block, {});
        for (int ch = 0; ch < 2; ++ch)
            captured[ch].insert (captured[ch].end(), output[ch].begin(), output[ch].end());
    }

    juce::File impulse (const juce::String& name, int64_t at)
    {
        auto f = folder.dir.getChildFile (name);
        EXPECT_TRUE (writeWav (f, 48000.0, 1, 48000, [at] (int, int64_t k) { return k == at ? 1.0f : 0.0f; }));
        return f;
    }

    static juce::String track (const juce::String& id, const juce::File& file, double pan, const juce::String& devices = "[]")
    {
        return "{\"id\":\"" + id + "\",\"mixer\":{\"gain\":1,\"pan\":" + juce::String (pan) + "},\"devices\":" + devices
             + ",\"clips\":[{\"id\":\"c" + id + "\",\"path\":" + juce::JSON::toString (file.getFullPathName())
             + ",\"startBeat\":0,\"lengthBeats\":8}]}";
    }

    // Every frame whose magnitude is above the threshold: where the impulses of a capture landed.
    static std::vector<int> impulseFrames (const std::vector<float>& samples, float threshold = 0.05f)
    {
        std::vector<int> frames;
        for (size_t i = 0; i < samples.size(); ++i)
            if (std::abs (samples[i]) > threshold)
                frames.push_back ((int) i);
        return frames;
    }

    static int loudestFrame (const std::vector<float>& samples)
    {
        int best = -1;
        float peak = 0.0f;
        for (size_t i = 0; i < samples.size(); ++i)
            if (std::abs (samples[i]) > peak)
            {
                peak = std::abs (samples[i]);
                best = (int) i;
            }
        return best;
    }

    TempFolder folder;
    HostEngine engine;
    std::vector<float> output[2];
    float* pointers[2] {};
    std::vector<float> captured[2];
};
// The rig's callback on a thread of its own, as a device's would run it, until the object goes.
struct DeviceThread
{
    explicit DeviceThread (CallbackRig& rig)
        : thread ([this, &rig] {
              std::vector<float> l (block), r (block);
              float* pointers[2] { l.data(), r.data() };
              while (! stop.load())
              {
                  rig.engine.audioDeviceIOCallbackWithContext (nullptr, 0, pointers, 2, block, {});
                  blocks.fetch_add (1);
                  std::this_thread::yield();
              }
          })
    {
    }
    ~DeviceThread()
    {
        stop.store (true);
        thread.join();
    }
    // Waits until the thread has run a few more blocks.
    bool advances()
    {
        const int seen = blocks.load();
        return waitUntil ([&] { return blocks.load() > seen + 2; }, std::chrono::seconds (20));
    }

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    std::thread thread;
};
} // namespace orvantix::test
