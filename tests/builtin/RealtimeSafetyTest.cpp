// Every built device's processBlock must neither allocate nor take a mutex: the test counts
// operator new/delete and pthread_mutex_lock on the calling thread around each block.

#include "support/BuiltinTestSupport.h"
#include "support/RealtimeCounter.h"

#include <mutex>

using orvantix::test::RealtimeCounter;
using namespace builtintest;

TEST (BuiltinRealtime, NoDeviceAllocatesOrLocksInProcessBlock)
{
    orvantix::platform::ScopedFlushToZero flushToZero;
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
            // MIDI effects and instruments get notes, note-offs, controllers and pressure in
            // every block, in a buffer sized as the engine sizes its own.
            const bool takesMidi = device->acceptsMidi();
            juce::MidiBuffer midi;
            midi.ensureSize (8192);

            int blockAllocations = 0, blockLocks = 0;
            for (int block = 0; block < 20; ++block)
            {
                // Blocks of several sizes, so that work shared out over small blocks runs too,
                // and in the last pass every parameter moves between blocks, so that filters
                // move from one setting to the next while they hold signal.
                const int frames = block % 3 == 0 ? 512 : (block % 3 == 1 ? 64 : 7);
                for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                    for (int i = 0; i < 512; ++i)
                        buffer.setSample (ch, i, random.nextFloat() * 2.0f - 1.0f);
                midi.clear();
                for (int e = 0; takesMidi && e < 24; ++e)
                {
                    const int position = random.nextInt (frames);
                    const int channel = random.nextInt (3);
                    const int note = 36 + random.nextInt (48);
                    switch (random.nextInt (4))
                    {
                        case 0: midi.addEvent (juce::MidiMessage::noteOn (channel + 1, note, (juce::uint8) (1 + random.nextInt (127))), position); break;
                        case 1: midi.addEvent (juce::MidiMessage::noteOff (channel + 1, note), position); break;
                        case 2: midi.addEvent (juce::MidiMessage::controllerEvent (channel + 1, random.nextBool() ? 74 : 1, random.nextInt (128)), position); break;
                        default: midi.addEvent (juce::MidiMessage::channelPressureChange (channel + 1, random.nextInt (128)), position); break;
                    }
                }
                if (pass == 2)
                    for (auto* p : device->getParameters())
                        p->setValueNotifyingHost (random.nextFloat());
                juce::AudioBuffer<float> part (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), frames);
                RealtimeCounter counter;
                device->processBlock (part, midi);
                blockAllocations += counter.allocations();
                blockLocks += counter.locks();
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
    int* p = nullptr;
    int allocations = 0, locks = 0;
    {
        RealtimeCounter counter;
        p = new int (3);
        { std::lock_guard<std::mutex> g (m); }
        allocations = counter.allocations();
        locks = counter.locks();
    }
    delete p;
    EXPECT_GE (allocations, 1);
    if (RealtimeCounter::locksAreCounted())
        EXPECT_GE (locks, 1);
}
