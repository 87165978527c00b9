#pragma once
// How long the audio callback takes, block by block: written by the audio thread (one writer, relaxed atomics, no
// lock), read by the status report on the message thread. The counts only grow, so a reader that keeps two reports
// can tell the durations of the blocks between them.

#include <JuceHeader.h>
#include <array>
#include <atomic>
#include <cstdint>

class CallbackTiming
{
public:
    // Bucket k counts durations below upperEdgeMicros (k): 10 us times 2^(k/4), about 19 % apart, up to 0.5 s; the
    // last bucket also takes everything longer.
    static constexpr int buckets = 64;
    static double upperEdgeMicros (int bucket) noexcept;

    // Audio thread: one callback of `micros`, whose block lasts `blockMicros`. No lock, no allocation.
    void record (double micros, double blockMicros) noexcept;

    // Any thread: the report object ("blocks", "lateBlocks", "maxMs", "p99Ms", "p999Ms", and "histogram", the
    // non-empty buckets as [upper edge in ms, count] pairs).
    juce::var report() const;

private:
    std::array<std::atomic<uint64_t>, buckets> counts {};
    std::atomic<uint64_t> blocks { 0 }, lateBlocks { 0 };
    std::atomic<double> maxMicros { 0.0 };
};
