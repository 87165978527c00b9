#pragma once
// What the engine measures for its reports: the telemetry sink (master and lane meters, scope, CPU load and the
// telemetry file), the master meters' loudness and true-peak state, the audio callback's durations and the count of
// blocks processed.
//
// Threads: the audio thread (or a render thread while the callback is held, which meters nothing) writes them; the
// master meters' state is the audio thread's alone; the control and message threads read the sink and the timing
// for status, status_lite and the telemetry file (atomics and seqlocks: no lock, no wait).

#include "engine/CallbackTiming.h"
#include "engine/MasterMeters.h"
#include "mix/TelemetrySink.h"

#include <atomic>
#include <cstdint>

class EngineMeters
{
public:
    TelemetrySink& telemetry() noexcept { return sink; }
    const TelemetrySink& telemetry() const noexcept { return sink; }
    // The loudness and true-peak integrators. Audio thread only.
    MasterMeters& master() noexcept { return masterMeters; }
    CallbackTiming& callbackTiming() noexcept { return timing; }
    const CallbackTiming& callbackTiming() const noexcept { return timing; }

    // A block passed the callback's guards. Audio thread.
    void countBlock() noexcept { processedBlocks.fetch_add (1, std::memory_order_relaxed); }
    // Blocks that passed the callback's guards since the engine was built. Any thread.
    uint64_t blocksProcessed() const noexcept { return processedBlocks.load (std::memory_order_relaxed); }

private:
    TelemetrySink sink;
    CallbackTiming timing;
    MasterMeters masterMeters;
    std::atomic<uint64_t> processedBlocks { 0 };
};
