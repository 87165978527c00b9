// Every built device's processBlock must neither allocate nor take a mutex: the test program
// counts operator new/delete and pthread_mutex_lock on the calling thread around each block.

#include "support/BuiltinTestSupport.h"

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <new>
#include <pthread.h>

namespace
{
thread_local bool counting = false;
thread_local int allocations = 0;
thread_local int locks = 0;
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

extern "C" int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    using Lock = int (*) (pthread_mutex_t*);
    static Lock real = reinterpret_cast<Lock> (dlsym (RTLD_NEXT, "pthread_mutex_lock"));
    if (counting)
        ++locks;
    return real (mutex);
}

using namespace builtintest;

TEST (BuiltinRealtime, NoDeviceAllocatesOrLocksInProcessBlock)
{
    juce::Random random (42);
    for (const auto& row : builtinKindTable())
    {
        if (row.create == nullptr)
            continue;

        for (int pass = 0; pass < 3; ++pass)
        {
            auto device = row.create();
            // The sidechain devices run with their second bus enabled, as the engine loads them.
            const bool sidechained = device->getBusCount (true) >= 2;
            if (sidechained)
            {
                auto layout = device->getBusesLayout();
                layout.inputBuses.getReference (1) = juce::AudioChannelSet::stereo();
                ASSERT_TRUE (device->setBusesLayout (layout)) << row.displayName;
            }
            if (pass > 0)
                for (auto* p : device->getParameters())
                    p->setValueNotifyingHost (random.nextFloat());

            device->prepareToPlay (48000.0, 512);
            juce::AudioBuffer<float> buffer (sidechained ? 4 : 2, 512);
            juce::MidiBuffer midi;

            int blockAllocations = 0, blockLocks = 0;
            for (int block = 0; block < 20; ++block)
            {
                for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                    for (int i = 0; i < 512; ++i)
                        buffer.setSample (ch, i, random.nextFloat() * 2.0f - 1.0f);
                allocations = locks = 0;
                counting = true;
                device->processBlock (buffer, midi);
                counting = false;
                blockAllocations += allocations;
                blockLocks += locks;
            }
            EXPECT_EQ (blockAllocations, 0) << row.displayName << " pass " << pass;
            EXPECT_EQ (blockLocks, 0) << row.displayName << " pass " << pass;
        }
    }
}

TEST (BuiltinRealtime, CounterSeesAllocationsAndLocks)
{
    // Guards the test above against a counter that silently counts nothing.
    std::mutex m;
    allocations = locks = 0;
    counting = true;
    auto* p = new int (3);
    { std::lock_guard<std::mutex> g (m); }
    counting = false;
    delete p;
    EXPECT_GE (allocations, 1);
    EXPECT_GE (locks, 1);
}
