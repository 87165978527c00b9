#pragma once
// A render thread's helpers: a fixed set of worker threads that take the tasks of one batch at a time beside the
// thread that hands the batch over. Between batches the workers spin a short while (a render hands batches over
// in quick succession), then park until the next one. The caller may keep some of them out of the batches (a render
// on a busy machine uses fewer); those park until it lets them in again. Never used by the audio thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class RenderWorkers
{
public:
    // One task of a batch: `task` in 0..count-1, `worker` in 0..threads() (0 is the thread that runs the batch).
    using TaskFunction = void (*) (void* context, int task, int worker) noexcept;

    // Threads beside the render thread on this machine: one per core but one, none on a single core.
    static int threadsForThisMachine() noexcept;

    // Starts `threads` workers (none: every batch runs on the calling thread alone).
    explicit RenderWorkers (int threads);
    // Stops and joins the workers. No batch may be running.
    ~RenderWorkers();

    RenderWorkers (const RenderWorkers&) = delete;
    RenderWorkers& operator= (const RenderWorkers&) = delete;

    int threads() const noexcept { return (int) pool.size(); }

    // How many of the workers take part in the batches from the next one on (0..threads(), clamped); the others
    // park. Between batches, on the thread that runs them.
    void setActive (int workers) noexcept;
    int active() const noexcept { return activeWorkers.load (std::memory_order_relaxed); }

    // Runs every task of the batch once, on the workers and on the calling thread, and returns when all have
    // finished: whatever the tasks wrote is then visible to the caller. Tasks are started in index order. One
    // caller at a time; no allocation; a lock only to wake parked workers. A worker that is late (or never comes)
    // holds nothing up: the caller takes every task no worker has claimed, and waits only for the claimed ones.
    void run (int count, TaskFunction function, void* context) noexcept;

private:
    void workerLoop (int worker) noexcept;
    void takeTasks (uint32_t batch, int worker) noexcept;

    std::vector<std::thread> pool;

    // The batch, its task count and the next task to take, claimed by compare-and-swap (rt/RtTaskCursor.h).
    std::atomic<uint64_t> cursor { 0 };
    std::atomic<TaskFunction> batchFunction { nullptr };
    std::atomic<void*> batchContext { nullptr };
    std::atomic<int> finished { 0 };
    uint32_t batches = 0;   // the caller's

    std::atomic<bool> stopping { false };
    std::atomic<int> parked { 0 };
    std::atomic<int> activeWorkers { 0 };
    std::mutex parkMutex;
    std::condition_variable wake;
    std::condition_variable letIn;   // the workers kept out of the batches wait here
};
