// The engine's callback with the test plug-in as its master insert, while the message thread holds the device's
// slot (as it does to read the state or set a parameter): the live MIDI and the queued parameter changes of a block
// the device could not take reach it with the next block, in order, and the MIDI not after the insert stopped running.

#include "TestPlugins.h"
#include "engine/HostEngine.h"
#include "hosting/PluginBridge.h"
#include "rt/DeferredDeleteQueue.h"
#include "support/PartAccess.h"
#include <gtest/gtest.h>

using namespace orvantix::test;

namespace
{
class MasterInsertBusySlot : public ::testing::Test
{
protected:
    void SetUp() override
    {
        engine.slots().setProbeProgram (probeProgram());
        ASSERT_EQ (engine.slots().loadPlugin (testPlugin ("OrvGain"), "editor"), "");
        engine.prepareTransport (48000.0, 512);
        bridge = engine.slots().findPlugin ("editor");
        ASSERT_NE (bridge, nullptr);
        block(); // takes what loading queued (the transport stop's all-notes-off)
    }
    void TearDown() override
    {
        engine.unload();
        DeferredDeleteQueue::instance().flushAll();
    }

    // One block of the engine's callback, as the device thread would run it; with `busy` the slot is held meanwhile.
    void block (bool busy = false)
    {
        float left[512] {}, right[512] {};
        float* outputs[] = { left, right };
        if (busy)
            PluginBridgeTestAccess::lock (*bridge).enter();
        engine.audioDeviceIOCallbackWithContext (nullptr, 0, outputs, 2, 512, {});
        if (busy)
            PluginBridgeTestAccess::lock (*bridge).exit();
    }

    // The MIDI the test plug-in has received, as "90 3c 7f" texts in order of arrival.
    juce::StringArray received()
    {
        juce::String chunk;
        EXPECT_EQ (bridge->getStateChunkBase64 (chunk), "");
        return juce::StringArray::fromTokens (testPluginStateField (pluginTextOfChunk (chunk), "midi"), ",", "");
    }

    HostEngine engine;
    PluginBridge* bridge = nullptr;
};
} // namespace

TEST_F (MasterInsertBusySlot, TheSlotReportsABusyBlock)
{
    juce::AudioBuffer<float> audio (2, 64);
    audio.clear();
    juce::MidiBuffer midi;
    EXPECT_TRUE (bridge->processBlock (audio, midi, nullptr));
    const juce::SpinLock::ScopedLockType hold (PluginBridgeTestAccess::lock (*bridge));
    EXPECT_FALSE (bridge->processBlock (audio, midi, nullptr));
}

TEST_F (MasterInsertBusySlot, NotesOfABusyBlockArriveWithTheNextInOrder)
{
    const auto before = received();
    engine.live().noteOn (60, 1.0f);
    block (true);
    block (true); // still busy: the note keeps waiting
    EXPECT_EQ (received(), before);

    engine.live().noteOff (60);
    block();
    auto expected = before;
    expected.add ("90 3c 7f");
    expected.add ("80 3c 00");
    EXPECT_EQ (received(), expected);

    block();
    EXPECT_EQ (received(), expected); // delivered once
}

TEST_F (MasterInsertBusySlot, AnInsertThatStopsRunningTakesNoWaitingMidiLater)
{
    const auto before = received();
    engine.live().noteOn (62, 1.0f);
    block (true);
    engine.live().setBypassed (true);
    block();
    engine.live().setBypassed (false);
    block();
    EXPECT_EQ (received(), before);
}

TEST_F (MasterInsertBusySlot, QueuedParameterChangesWaitForABusySlotAndTheLatestWins)
{
    auto gain = [this] { return bridge->findParamUnlocked ("Gain")->getValue(); };
    ASSERT_FLOAT_EQ (gain(), 0.5f);
    ASSERT_TRUE (engine.live().queueParam ("gain", 0.25f, 0));
    block (true);
    EXPECT_FLOAT_EQ (gain(), 0.5f);
    block();
    EXPECT_FLOAT_EQ (gain(), 0.25f);

    ASSERT_TRUE (engine.live().queueParam ("gain", 0.3f, 0));
    ASSERT_TRUE (engine.live().queueParam ("mode", 1.0f, 0));
    block (true);
    ASSERT_TRUE (engine.live().queueParam ("gain", 0.6f, 0));
    block (true);
    EXPECT_FLOAT_EQ (gain(), 0.25f);
    block();
    EXPECT_FLOAT_EQ (gain(), 0.6f);
    EXPECT_FLOAT_EQ (bridge->findParamUnlocked ("Mode")->getValue(), 1.0f);
}
