#pragma once
// A fixed set of worker threads that run queued jobs. Any non-real-time thread may queue; shutdown
// (and the destructor) runs on the owner's thread. Unlike juce::ThreadPool, shutting down never
// kills a thread: it signals, then joins, however long a running job takes to return.

#include <JuceHeader.h>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvantix::platform
{
class WorkerPool
{
public:
    WorkerPool (int threadCount, const juce::String& threadName);
    ~WorkerPool();

    // Queues a job; false (and the job is dropped) once shutdown has begun.
    bool addJob (std::function<void()> job);

    // Jobs poll this to return early once the pool is shutting down.
    bool stopRequested() const noexcept { return stopping.load (std::memory_order_acquire); }

    // Refuses new jobs, drops the queued ones that have not started and raises stopRequested, without
    // waiting: an owner with several pools signals them all before it waits for any.
    void requestStop();

    // requestStop, then waits for every thread to finish the job it runs. Safe to call again; never
    // call it from a job.
    void shutdown();

    int threadCount() const noexcept { return (int) threads.size(); }
    // Jobs queued or running.
    int pendingJobs() const;

private:
    void run();

    mutable std::mutex queueLock;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    int running = 0;
    std::atomic<bool> stopping { false };
    std::vector<std::thread> threads;

    JUCE_DECLARE_NON_COPYABLE (WorkerPool)
};
} // namespace orvantix::platform
