// Reports read a device slot without its processing lock, and parameter values are set without it: while an audio
// thread runs the devices block after block, no status, list_params, get_plugin_state or set_param makes it skip
// one. A skipped block of a master Limiter is an unlimited block at the output.

#include "control/ControlServer.h"
#include "engine/HostEngine.h"
#include "hosting/PluginBridge.h"
#include "rt/DeferredDeleteQueue.h"
#include <gtest/gtest.h>
#include <atomic>
#include <thread>

TEST (SlotReadsThreads, ReportsAndParameterWritesNeverMakeTheAudioThreadSkipADevice)
{
    HostEngine engine;
    std::vector<std::shared_ptr<PluginBridge>> slots;
    for (int i = 0; i < 8; ++i)
    {
        const auto id = "d" + juce::String (i);
        ASSERT_EQ (engine.slots().loadDevice (i % 2 == 0 ? "builtin:limiter" : "builtin:eq-eight", id), "");
        slots.push_back (engine.slots().ensurePlugin (id));
    }
    orvantix::ControlServer server (&engine.controllers(), 0);

    std::atomic<bool> done { false };
    std::atomic<int> skipped { 0 };
    std::atomic<juce::int64> blocks { 0 };
    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (2, 128);
        juce::MidiBuffer midi;
        while (! done.load())
            for (auto& slot : slots)
            {
                buffer.clear();
                if (! slot->processBlock (buffer, midi, nullptr))
                    ++skipped;
                ++blocks;
            }
    });

    const char* requests[] = {
        R"({"cmd":"status"})",
        R"({"cmd":"list_params","instanceId":"d3"})",
        R"({"cmd":"get_plugin_state","instanceId":"d4"})",
        R"({"cmd":"set_param","instanceId":"d2","id":"release","value":0.5})",
    };
    for (int round = 0; round < 400; ++round)
        for (const auto* request : requests)
            ASSERT_TRUE (server.handleLine (request, nullptr).startsWith (R"({"ok": true)")) << request;

    done = true;
    audio.join();
    EXPECT_EQ (skipped.load(), 0) << "of " << blocks.load() << " blocks";
    EXPECT_GT (blocks.load(), 0);
    slots.clear();
    engine.unload();
    DeferredDeleteQueue::instance().flushAll();
}
