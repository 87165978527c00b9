#pragma once
// What one audio block works in outside the track chains: the mix, the insert track's clip scratch, the map of the
// mix onto the device's outputs, the scratch MIDI of the block's steps (echo, the release, the flood cap, the master
// insert), the graph the block plays, and the capacity every buffer is prepared for.
//
// Threads: prepare runs on the message thread (or a render thread before a render) while no block runs, and
// publishes the capacity last, so a block that sees it finds every buffer sized; capacity() any thread. Everything
// else belongs to the thread that runs the blocks: the audio thread, or the render thread while the callback is
// held (no lock, no allocation; the MIDI storage is given once, at construction).

#include <JuceHeader.h>
#include <atomic>
#include <memory>

class ClipScheduler;
struct RtGraph;

class BlockScratch
{
public:
    BlockScratch (int outputChannels, int midiBytes);

    // Sizes every buffer to `capacity` frames (reallocating only on a change of size), then publishes the capacity.
    // Message or render thread, while no block runs; throws std::bad_alloc when a buffer cannot be allocated.
    void prepare (int capacity);
    // The frames every buffer holds; 0 until the first prepare. Any thread.
    int capacity() const noexcept { return preparedCapacity.load (std::memory_order_acquire); }

    // ---- The thread that runs the blocks.
    juce::AudioBuffer<float>& mix() noexcept { return mixBuffer; }
    const juce::AudioBuffer<float>& mix() const noexcept { return mixBuffer; }
    juce::AudioBuffer<float>& clips() noexcept { return clipScratch; }
    juce::AudioBuffer<float>& outputMap() noexcept { return outputMapBuffer; }
    juce::MidiBuffer& midi() noexcept { return scratchMidi; }
    // Takes the newest graph the scheduler published when its lock is free (else keeps the one it has) and returns
    // the graph this block plays. Audio thread: no blocking lock, no allocation.
    const std::shared_ptr<const RtGraph>& pickUpGraph (ClipScheduler& scheduler) noexcept;
    // Makes `next` the graph the blocks play from now on; the one it replaces goes to the deferred-delete queue.
    // Audio thread: no lock, no allocation, frees nothing.
    void adoptGraph (std::shared_ptr<const RtGraph>& next) noexcept;
    // The graph the last block played (null before any).
    const std::shared_ptr<const RtGraph>& graph() const noexcept { return audioGraph; }
    // The generation of the graph the blocks play (0 before any). Any thread.
    uint64_t playingGeneration() const noexcept { return playing.load (std::memory_order_acquire); }

private:
    const int outputChannelCount;
    juce::AudioBuffer<float> mixBuffer, clipScratch, outputMapBuffer;
    juce::MidiBuffer scratchMidi;
    std::shared_ptr<const RtGraph> audioGraph;
    std::atomic<uint64_t> playing { 0 };
    std::atomic<int32_t> preparedCapacity { 0 };
};
