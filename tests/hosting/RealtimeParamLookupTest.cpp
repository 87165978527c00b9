// The audio thread's parameter path (findParamLocked, setParamRealtime) must allocate nothing: this
// test program counts operator new and delete on the calling thread around it.

#include "hosting/PluginBridge.h"
#include "TestPlugins.h"
#include "support/RealtimeCounter.h"
#include "support/PartAccess.h"
#include <gtest/gtest.h>

using orvantix::test::RealtimeCounter;

TEST (PluginBridgeRealtime, ParameterLookupAndRealtimeSetAllocateNothing)
{
    // A hosted VST3 plug-in (its parameters' names and IDs are built on request) and a built-in device.
    PluginBridge hosted;
    hosted.addDefaultFormats();
    ASSERT_EQ (hosted.loadPlugin (orvantix::test::testPlugin ("OrvGain")), "");
    PluginBridge builtin;
    ASSERT_EQ (builtin.loadBuiltin ("utility"), "");

    // By name, by tail after "__" or "_", and keys that match nothing.
    const char* keys[] = { "gain", "track__Mode", "x_Huge State", "nothing", "a__b__gain" };
    for (auto* bridge : { &hosted, &builtin })
    {
        int found = 0;
        {
            const juce::SpinLock::ScopedLockType hold (PluginBridgeTestAccess::lock (*bridge));
            const RealtimeCounter count;
            for (auto* key : keys)
                found += bridge->findParamLocked (key) != nullptr ? 1 : 0;
            EXPECT_EQ (count.allocations(), 0) << bridge->deviceOnMessageThread()->getName();
        }
        if (bridge == &hosted)
            EXPECT_EQ (found, 3);

        {
            const RealtimeCounter count;
            bridge->setParamRealtime ("gain", 0.3f);
            bridge->setParamRealtime ("nothing", 0.3f);
            EXPECT_EQ (count.allocations(), 0) << bridge->deviceOnMessageThread()->getName();
        }
    }
    EXPECT_NEAR (hosted.findParamUnlocked ("gain")->getValue(), 0.3f, 1e-6);

    // The counter itself counts in this program.
    int counted = 0;
    {
        const RealtimeCounter count;
        juce::String built ("a text long enough to need storage of its own");
        built << 1;
        counted = count.allocations();
    }
    EXPECT_GE (counted, 1);
}

// The audio thread sets a value without waiting on anything: the framework's notification takes the
// listeners' lock, so the listeners hear of the value afterwards, from the message thread, once per change.
TEST (PluginBridgeRealtime, RealtimeValuesTakeEffectAtOnceAndListenersHearOfThemLater)
{
    struct Heard final : juce::AudioProcessorParameter::Listener
    {
        std::vector<float> values;
        void parameterValueChanged (int, float v) override { values.push_back (v); }
        void parameterGestureChanged (int, bool) override {}
    };

    PluginBridge hosted;
    hosted.addDefaultFormats();
    ASSERT_EQ (hosted.loadPlugin (orvantix::test::testPlugin ("OrvGain")), "");
    PluginBridge builtin;
    ASSERT_EQ (builtin.loadBuiltin ("utility"), "");
    for (auto* bridge : { &hosted, &builtin })
    {
        auto* gain = bridge->findParamUnlocked ("gain");
        ASSERT_NE (gain, nullptr);
        Heard heard;
        gain->addListener (&heard);
        bridge->notifyRealtimeValues(); // nothing set yet: nobody is told anything
        EXPECT_TRUE (heard.values.empty());

        {
            const RealtimeCounter count;
            bridge->setParamRealtime ("gain", 0.25f);
            bridge->setParamRealtime ("gain", 0.75f);
            EXPECT_EQ (count.allocations(), 0);
            // A hosted VST3 parameter asks the framework whether this is the message thread, which takes a
            // short mutex of the framework's own inside setValue; a built-in device takes none.
            if (RealtimeCounter::locksAreCounted() && bridge == &builtin)
                EXPECT_EQ (count.locks(), 0);
        }
        EXPECT_NEAR (gain->getValue(), 0.75f, 1e-6); // in effect before anyone is told
        EXPECT_TRUE (heard.values.empty());

        bridge->notifyRealtimeValues();
        ASSERT_EQ (heard.values.size(), 1u); // the value it holds now, once
        EXPECT_NEAR (heard.values[0], 0.75f, 1e-6);
        bridge->notifyRealtimeValues();
        bridge->setParamRealtime ("gain", 0.75f); // the same value again: no new message
        bridge->notifyRealtimeValues();
        EXPECT_EQ (heard.values.size(), 1u);
        bridge->setParamRealtime ("gain", 0.5f);
        bridge->notifyRealtimeValues();
        ASSERT_EQ (heard.values.size(), 2u);
        EXPECT_NEAR (heard.values[1], 0.5f, 1e-6);
        gain->removeListener (&heard);
    }
}
