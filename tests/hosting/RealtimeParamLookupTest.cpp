// The audio thread's parameter path (findParamLocked, setParamRealtime) must allocate nothing: this
// test program counts operator new and delete on the calling thread around it.

#include "hosting/PluginBridge.h"
#include "TestPlugins.h"
#include <cstdlib>
#include <gtest/gtest.h>
#include <new>

namespace
{
thread_local bool counting = false;
thread_local int allocations = 0;

struct CountAllocations
{
    CountAllocations() { allocations = 0; counting = true; }
    ~CountAllocations() { counting = false; }
};
} // namespace

void* operator new (std::size_t size)
{
    if (counting)
        ++allocations;
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void* operator new[] (std::size_t size) { return operator new (size); }
void operator delete (void* p) noexcept
{
    if (counting && p != nullptr)
        ++allocations;
    std::free (p);
}
void operator delete[] (void* p) noexcept { operator delete (p); }
void operator delete (void* p, std::size_t) noexcept { operator delete (p); }
void operator delete[] (void* p, std::size_t) noexcept { operator delete (p); }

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
            const CountAllocations count;
            for (auto* key : keys)
                found += bridge->findParamLocked (key) != nullptr ? 1 : 0;
        }
        EXPECT_EQ (allocations, 0) << bridge->processor->getName();
        if (bridge == &hosted)
            EXPECT_EQ (found, 3);

        {
            const CountAllocations count;
            bridge->setParamRealtime ("gain", 0.3f);
            bridge->setParamRealtime ("nothing", 0.3f);
        }
        EXPECT_EQ (allocations, 0) << bridge->processor->getName();
    }
    EXPECT_NEAR (hosted.findParamUnlocked ("gain")->getValue(), 0.3f, 1e-6);
}
