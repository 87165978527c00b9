#pragma once
// The audio thread's helpers: worker threads that take the tasks of one batch at a time beside the audio thread
// that hands the batch over, scheduled as that thread is. The message thread starts and stops them with the device;
// the audio thread runs batches.
//
// Tasks are taken, never assigned: each is claimed by a compare-and-swap, the audio thread claims them too, and a
// batch waits only for tasks a worker has started. A worker that is late, descheduled or never wakes leaves its
// share to the audio thread. Waking a parked worker is a semaphore post; nothing on either side takes a lock or
// allocates while batches run.

#include "platform/ThreadScheduling.h"

#include <atomic>
#include <cstdint>
#include <semaphore.h>
#include <thread>
#include <vector>

class RtWorkerPool
{
public:
    // One task of a batch: `task` in 0..count-1, `worker` in 0..threads() (0 is the thread that runs the batch).
    using TaskFunction = void (*) (void* context, int task, int worker) noexcept;

    // Threads beside the audio thread on this machine: one per core but one, none on a single core.
    static int threadsForThisMachine() noexcept;
    // The most a pool may start (the workers' scratch is sized for it).
    static constexpr int maxThreads = 31;

    RtWorkerPool();
    // Stops and joins the workers.
    ~RtWorkerPool();
    RtWorkerPool (const RtWorkerPool&) = delete;
    RtWorkerPool& operator= (const RtWorkerPool&) = delete;

    // Starts `threads` workers (at most maxThreads), after stopping any that run; none leaves every batch to the
    // caller. The workers take the scheduling of the first thread that runs a batch (the audio thread) before
    // they take its tasks. Message thread; a batch may run meanwhile (it runs on the caller and whichever workers
    // are up).
    void start (int threads);
    // Stops and joins the workers once each has finished the task it runs. Message thread; a batch may run
    // meanwhile (the caller takes what the workers leave). Safe to call again.
    void stop() noexcept;

    // Workers running (0 once stopped). Any thread.
    int threads() const noexcept { return running.load (std::memory_order_acquire); }

    // Runs every task of the batch once, on the workers and on the calling thread, and returns when all have
    // finished: whatever the tasks wrote is then visible to the caller. One caller at a time. Audio thread: no
    // lock, no allocation; waits only for tasks a worker has started.
    void run (int count, TaskFunction function, void* context) noexcept;

    // How the workers are scheduled now, as the first of them that adopted the caller's scheduling left it
    // (policy 0 until one has). Any thread.
    orvantix::platform::ThreadScheduling workerScheduling() const noexcept;
    // Tasks of batches that workers, not the caller, ran since the pool was made. Any thread.
    uint64_t tasksOnWorkers() const noexcept { return workerTasks.load (std::memory_order_relaxed); }

private:
    friend struct RtWorkerPoolTestAccess;

    void workerLoop (int worker) noexcept;
    void takeTasks (uint32_t batch, int worker) noexcept;
    void park (uint32_t seen) noexcept;
    void wakeWorkers (int wanted) noexcept;
    void adoptCallerScheduling() noexcept;

    std::vector<std::thread> pool;   // the message thread's
    std::atomic<int> running { 0 };

    // The batch, its task count and the next task to take, claimed by compare-and-swap (rt/RtTaskCursor.h).
    std::atomic<uint64_t> cursor { 0 };
    std::atomic<TaskFunction> batchFunction { nullptr };
    std::atomic<void*> batchContext { nullptr };
    std::atomic<int> finished { 0 };
    uint32_t batches = 0;   // the caller's

    // Parked workers wait on the semaphore. `sleepers` counts the workers that are about to wait, less the posts
    // made for them: a poster takes one off for each post and a worker that finds work before it waits takes
    // itself off, so every post meets exactly one wait.
    sem_t wakeUp {};
    std::atomic<int> sleepers { 0 };
    std::atomic<bool> stopping { false };

    // The caller's kernel thread id, as the first batch after a start found it, and the scheduling the workers
    // took from it.
    std::atomic<int> callerThread { 0 };
    std::atomic<int> adoptedPolicy { -1 }, adoptedPriority { 0 }, adoptedNice { 0 };
    std::atomic<uint64_t> workerTasks { 0 };

    // Tests: workers that take no task (as if descheduled before their first claim).
    std::atomic<bool> holdWorkers { false };
};
