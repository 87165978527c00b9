// The audio thread's parameter path (findParamLocked, setParamRealtime) must allocate nothing: this
// test program counts operator new and delete on the calling thread around it.

#include "hosting/PluginBridge.h"
#include "TestPlugins.h"
#include "support/RealtimeCounter.h"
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
            const juce::SpinLock::ScopedLockType hold (bridge->lock);
            const RealtimeCounter count;
            for (auto* key : keys)
                found += bridge->findParamLocked (key) != nullptr ? 1 : 0;
            EXPECT_EQ (count.allocations(), 0) << bridge->processor->getName();
        }
        if (bridge == &hosted)
            EXPECT_EQ (found, 3);

        {
            const RealtimeCounter count;
            bridge->setParamRealtime ("gain", 0.3f);
            bridge->setParamRealtime ("nothing", 0.3f);
            EXPECT_EQ (count.allocations(), 0) << bridge->processor->getName();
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
