#pragma once
// A render thread's helpers: a fixed set of worker threads that take the tasks of one batch at a time beside the
// thread that hands the batch over. Between batches the workers spin a short while (a render hands batches over
// in quick succession), then park until the next one. The caller may keep some of them out of the batches (a render
// on a busy machine uses fewer); those park until it lets them in again. Besides the batches, the caller may hand
// over one batch that runs beside the next ones (a block's returns and master beside the next block's tracks): the
// workers take its tasks first, and the caller finishes it later. Never used by the audio thread.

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
    // What the calling thread does between the tasks it runs and while it waits for the workers' (the render
    // thread mixing the tasks that have finished while the rest run): returns whether it found anything to do.
    using CallerTurn = bool (*) (void* context) noexcept;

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
    // With a `turn`, the caller calls it after each task it runs and while it waits (not when the batch runs on it
    // alone, or when it has a single task); whatever it does must not need the batch to have finished.
    void run (int count, TaskFunction function, void* context, CallerTurn turn = nullptr, void* turnContext = nullptr) noexcept;

    // Hands over a batch that runs beside what the caller does next (the batches it runs meanwhile included) and
    // returns at once: the workers take its tasks before any other. One at a time: the one before must be finished.
    // With no worker to take it (none started, or none let in) it runs on the calling thread at once.
    void runBeside (int count, TaskFunction function, void* context) noexcept;
    // Takes every task of the batch beside that no worker has claimed, waits for the claimed ones, and returns when
    // all have finished: whatever they wrote is then visible to the caller. Nothing handed over: returns at once.
    void finishBeside() noexcept;
    bool besideRunning() const noexcept { return besideCount > 0; }

private:
    // A batch handed over: its batch number, task count and next task to take, claimed by compare-and-swap
    // (rt/RtTaskCursor.h), what its tasks run, and how many of them have finished.
    struct Handover
    {
        std::atomic<uint64_t> cursor { 0 };
        std::atomic<TaskFunction> function { nullptr };
        std::atomic<void*> context { nullptr };
        std::atomic<int> finished { 0 };
        uint32_t batches = 0;   // the caller's
    };

    void workerLoop (int worker) noexcept;
    // Publishes a batch of `count` tasks and wakes the parked workers (take claims tasks of it until none is left;
    // waitFor waits until `count` of them have finished).
    void handOver (Handover& handover, int count, TaskFunction function, void* context) noexcept;
    static void take (Handover& handover, uint32_t batch, int worker, CallerTurn turn = nullptr, void* turnContext = nullptr) noexcept;
    static void waitFor (const Handover& handover, int count, CallerTurn turn = nullptr, void* turnContext = nullptr) noexcept;
    bool besideOpen() const noexcept;

    std::vector<std::thread> pool;

    Handover batch;           // the batches run hands over
    Handover beside;          // the batch beside
    int besideCount = 0;      // the caller's: the tasks of the batch beside, until finishBeside

    std::atomic<bool> stopping { false };
    std::atomic<int> parked { 0 };
    std::atomic<int> activeWorkers { 0 };
    std::mutex parkMutex;
    std::condition_variable wake;
    std::condition_variable letIn;   // the workers kept out of the batches wait here
};
