#pragma once
// How long the audio callback takes, block by block: written by the audio thread (one writer, relaxed atomics, no
// lock), read by the status report on the message thread. The counts only grow, so a reader that keeps two reports
// can tell the durations of the blocks between them.

#include <JuceHeader.h>
#include <array>
#include <atomic>
#include <cstdint>

// What the system's account of a thread says it went through: the CPU time it ran, the times the scheduler took its
// core away (preempted: another thread ran instead) and the times it gave the core up itself (waited: for a lock, the
// disk, a page), and the page faults that had to read from disk. The difference of two readings is one stretch's.
struct ThreadCost
{
    double cpuMicros = 0.0;
    long preempted = 0, waited = 0, majorFaults = 0;

    // The calling thread's totals now. One system call; no lock, no allocation.
    static ThreadCost now() noexcept;
    ThreadCost operator- (const ThreadCost& earlier) const noexcept;
};

class CallbackTiming
{
public:
    // Bucket k counts durations below upperEdgeMicros (k): 10 us times 2^(k/4), about 19 % apart, up to 0.5 s; the
    // last bucket also takes everything longer.
    static constexpr int buckets = 64;
    static double upperEdgeMicros (int bucket) noexcept;

    // Audio thread: one callback of `micros`, whose block lasts `blockMicros`, and what the thread went through
    // meanwhile. No lock, no allocation.
    void record (double micros, double blockMicros, const ThreadCost& cost = {}) noexcept;

    // Any thread: the report object ("blocks", "lateBlocks", "maxMs", "p99Ms", "p999Ms", and "histogram", the
    // non-empty buckets as [upper edge in ms, count] pairs), and what tells whose a late block was: "lateOverCpu"
    // (late blocks whose CPU time alone passed the block: the program's work), "latePreempted" (the scheduler took
    // the core during them: the machine's load), "lateWaited" (the thread gave its core up during them: a lock, the
    // disk or a page), and the longest block's "longestCpuMs", "longestPreempted", "longestWaited" and
    // "longestMajorFaults".
    juce::var report() const;

private:
    std::array<std::atomic<uint64_t>, buckets> counts {};
    std::atomic<uint64_t> blocks { 0 }, lateBlocks { 0 };
    std::atomic<uint64_t> lateOverCpu { 0 }, latePreempted { 0 }, lateWaited { 0 };
    std::atomic<double> maxMicros { 0.0 };
    std::atomic<double> longestCpuMicros { 0.0 };
    std::atomic<long> longestPreempted { 0 }, longestWaited { 0 }, longestMajorFaults { 0 };
};
