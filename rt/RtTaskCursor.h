#pragma once
// The one word a pool of batch workers (mix/RenderWorkers, rt/RtWorkerPool) hands its batches through: the batch
// number in the high 32 bits, the batch's task count in bits 16-31 and the next task to claim in bits 0-15. A task
// is claimed by a compare-and-swap that names its batch and checks that batch's own count, so a thread late from
// one batch can never take a task of the next, nor one past the end of its own. Any thread; no lock.

#include <atomic>
#include <cstdint>
#include <thread>

#if defined(__SSE2__) || defined(__x86_64__)
 #include <emmintrin.h>
#endif

namespace RtTaskCursor
{
// One turn of a spin-wait on the cursor or a finished count: a pause the core can use for the other hyper-thread,
// never a call into the kernel (the audio thread spins too).
inline void relax() noexcept
{
   #if defined(__SSE2__) || defined(__x86_64__)
    _mm_pause();
   #else
    std::atomic_signal_fence (std::memory_order_seq_cst);
   #endif
}

inline uint32_t batchOf (uint64_t cursor) noexcept { return (uint32_t) (cursor >> 32); }
inline int taskOf (uint64_t cursor) noexcept { return (int) (cursor & 0xFFFFu); }
inline int countOf (uint64_t cursor) noexcept { return (int) ((cursor >> 16) & 0xFFFFu); }
// A new batch of `count` tasks (at most 0xFFFF), none claimed yet.
inline uint64_t cursorOf (uint32_t batch, int count) noexcept { return ((uint64_t) batch << 32) | ((uint64_t) count << 16); }

// Claims the tasks of `batch` one at a time and hands each to `run (task)` until none is left; returns how many this
// thread ran. The claim holds the batch open, so what the batch was published with stays valid while `run` runs.
template <typename Run>
int claimTasks (std::atomic<uint64_t>& cursor, uint32_t batch, Run&& run) noexcept
{
    int ran = 0;
    uint64_t at = cursor.load (std::memory_order_acquire);
    while (batchOf (at) == batch && taskOf (at) < countOf (at))
    {
        if (! cursor.compare_exchange_weak (at, at + 1, std::memory_order_acq_rel, std::memory_order_acquire))
            continue;
        run (taskOf (at));
        ++ran;
        at = cursor.load (std::memory_order_acquire);
    }
    return ran;
}

// Threads beside the one that runs the batches on this machine: one per core but one, none on a single core, at
// most `most`.
inline int threadsBesideCaller (int most) noexcept
{
    const int cores = (int) std::thread::hardware_concurrency();
    return cores > 1 ? (cores - 1 < most ? cores - 1 : most) : 0;
}
} // namespace RtTaskCursor
