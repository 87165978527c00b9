/*
 * Sorts the durations of audio callbacks into logarithmic buckets and turns the counts into a
 * report with quantiles. A caller takes a thread's totals before and after a stretch of work and
 * subtracts them; the difference goes to record() with the duration, where it helps to tell why a
 * block was late. The writer and the report share only relaxed atomics, so a report may fall
 * between two updates of the same block.
 */
#include "engine/CallbackTiming.h"

#include <cmath>
#include <sys/resource.h>

// RUSAGE_THREAD limits the totals to the calling thread, so both readings of a difference must
// come from the same one. If the call fails, all fields stay zero.
ThreadCost ThreadCost::now() noexcept
{
    ThreadCost c;
    struct rusage usage {};
    if (getrusage (RUSAGE_THREAD, &usage) != 0)
        return c;
    // User and system time together, in microseconds: 1 s and 250 us make 1000250.
    c.cpuMicros = (double) usage.ru_utime.tv_sec * 1.0e6 + (double) usage.ru_utime.tv_usec
                + (double) usage.ru_stime.tv_sec * 1.0e6 + (double) usage.ru_stime.tv_usec;
    c.preempted = usage.ru_nivcsw;
    c.waited = usage.ru_nvcsw;
    c.majorFaults = usage.ru_majflt;
    return c;
}

ThreadCost ThreadCost::operator- (const ThreadCost& earlier) const noexcept
{
    return { cpuMicros - earlier.cpuMicros, preempted - earlier.preempted, waited - earlier.waited, majorFaults - earlier.majorFaults };
}

// Four buckets double the edge: bucket 0 ends at 10 us, bucket 4 at 20 us and bucket 63 at about
// 551000 us.
double CallbackTiming::upperEdgeMicros (int bucket) noexcept
{
    return 10.0 * std::exp2 (bucket / 4.0);
}

void CallbackTiming::record (double micros, double blockMicros, const ThreadCost& cost) noexcept
{
    // Written as a negation so that a NaN is dropped along with negative durations.
    if (! (micros >= 0.0))
        return;
    // The bucket from the logarithm, moved by one where the rounding of exp2 put it beside its edge.
    int k = micros <= 10.0 ? 0 : (int) std::ceil (4.0 * std::log2 (micros / 10.0));
    // For 15 us the logarithm gives 2.34, rounded up to bucket 3, which spans about 14.1 to 16.8
    // us. Durations past the last edge are held to the last bucket.
    k = juce::jlimit (0, buckets - 1, k);
    if (k > 0 && micros < upperEdgeMicros (k - 1))
        --k;
    counts[(size_t) k].fetch_add (1, std::memory_order_relaxed);
    blocks.fetch_add (1, std::memory_order_relaxed);
    // A block length of zero or less never counts as late. The three causes below are tested
    // independently, so one late block can count under several of them or none.
    if (blockMicros > 0.0 && micros > blockMicros)
    {
        lateBlocks.fetch_add (1, std::memory_order_relaxed);
        if (cost.cpuMicros > blockMicros)
            lateOverCpu.fetch_add (1, std::memory_order_relaxed);
        if (cost.preempted > 0)
            latePreempted.fetch_add (1, std::memory_order_relaxed);
        if (cost.waited > 0 || cost.majorFaults > 0)
            lateWaited.fetch_add (1, std::memory_order_relaxed);
    }
    // A plain load and store is enough because only one thread writes. The costs are replaced
    // together with the maximum, so they describe the longest block and not the largest cost seen;
    // a tie keeps the earlier block.
    if (micros > maxMicros.load (std::memory_order_relaxed))
    {
        maxMicros.store (micros, std::memory_order_relaxed);
        longestCpuMicros.store (cost.cpuMicros, std::memory_order_relaxed);
        longestPreempted.store (cost.preempted, std::memory_order_relaxed);
        longestWaited.store (cost.waited, std::memory_order_relaxed);
        longestMajorFaults.store (cost.majorFaults, std::memory_order_relaxed);
    }
}

juce::var CallbackTiming::report() const
{
    // The buckets are copied once, and the total, quantiles and histogram all come from this copy,
    // so they agree with each other while the audio thread goes on counting.
    std::array<uint64_t, buckets> taken {};
    uint64_t total = 0;
    for (int k = 0; k < buckets; ++k)
        total += taken[(size_t) k] = counts[(size_t) k].load (std::memory_order_relaxed);

    // A quantile is read as the upper edge of the bucket that holds it.
    auto quantileMs = [&] (double q) {
        if (total == 0)
            return 0.0;
        // The rank counts from 1: with 250 blocks, 0.99 gives 247.5, rounded up to the 248th
        // shortest. The loop stops at the first bucket whose running sum reaches it.
        const auto rank = (uint64_t) std::ceil (q * (double) total);
        uint64_t seen = 0;
        for (int k = 0; k < buckets; ++k)
            if ((seen += taken[(size_t) k]) >= rank)
                return upperEdgeMicros (k) / 1000.0;
        return upperEdgeMicros (buckets - 1) / 1000.0;
    };

    juce::Array<juce::var> histogram;
    for (int k = 0; k < buckets; ++k)
        if (taken[(size_t) k] > 0)
            histogram.add (juce::Array<juce::var> { upperEdgeMicros (k) / 1000.0, (juce::int64) taken[(size_t) k] });

    auto* o = new juce::DynamicObject();
    o->setProperty ("blocks", (juce::int64) total);
    o->setProperty ("lateBlocks", (juce::int64) lateBlocks.load (std::memory_order_relaxed));
    o->setProperty ("maxMs", maxMicros.load (std::memory_order_relaxed) / 1000.0);
    o->setProperty ("p99Ms", quantileMs (0.99));
    o->setProperty ("p999Ms", quantileMs (0.999));
    o->setProperty ("histogram", histogram);
    o->setProperty ("lateOverCpu", (juce::int64) lateOverCpu.load (std::memory_order_relaxed));
    o->setProperty ("latePreempted", (juce::int64) latePreempted.load (std::memory_order_relaxed));
    o->setProperty ("lateWaited", (juce::int64) lateWaited.load (std::memory_order_relaxed));
    o->setProperty ("longestCpuMs", longestCpuMicros.load (std::memory_order_relaxed) / 1000.0);
    o->setProperty ("longestPreempted", (juce::int64) longestPreempted.load (std::memory_order_relaxed));
    o->setProperty ("longestWaited", (juce::int64) longestWaited.load (std::memory_order_relaxed));
    o->setProperty ("longestMajorFaults", (juce::int64) longestMajorFaults.load (std::memory_order_relaxed));
    return juce::var (o);
}
