// Owner's thread (construction, shutdown) and the pool's own worker threads.
#include "platform/WorkerPool.h"

namespace orvantix::platform
{
WorkerPool::WorkerPool (int threadCount, const juce::String& threadName)
{
    // A count of zero or less still gives one worker, so queued jobs have a thread to run them.
    const int n = juce::jmax (1, threadCount);
    threads.reserve ((size_t) n);
    // The threads member is declared last, so the queue, mutex and condition variable already
    // exist when the first worker enters run().
    for (int i = 0; i < n; ++i)
        threads.emplace_back ([this, name = threadName + " " + juce::String (i + 1)] {
            juce::Thread::setCurrentThreadName (name);
            run();
        });
}

WorkerPool::~WorkerPool()
{
    shutdown();
}

bool WorkerPool::addJob (std::function<void()> job)
{
    {
        const std::lock_guard<std::mutex> hold (queueLock);
        // Tested under the lock that requestStop() holds while it raises the flag, so no job can
        // enter the queue after it was emptied.
        if (stopping.load (std::memory_order_relaxed) || job == nullptr)
            return false;
        queue.push_back (std::move (job));
    }
    wake.notify_one();
    return true;
}

void WorkerPool::requestStop()
{
    // Declared outside the locked block so that the jobs are destroyed after queueLock is
    // released; a capture's destructor may then call back into the pool without deadlock.
    std::deque<std::function<void()>> dropped;
    {
        const std::lock_guard<std::mutex> hold (queueLock);
        stopping.store (true, std::memory_order_release);
        dropped.swap (queue);
    }
    wake.notify_all();
    // The dropped jobs' captures are released here, on the owner's thread.
}

void WorkerPool::shutdown()
{
    requestStop();
    for (auto& t : threads)
        if (t.joinable())
            t.join();
}

int WorkerPool::pendingJobs() const
{
    const std::lock_guard<std::mutex> hold (queueLock);
    return (int) queue.size() + running;
}

void WorkerPool::run()
{
    for (;;)
    {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> hold (queueLock);
            wake.wait (hold, [this] { return stopping.load (std::memory_order_relaxed) || ! queue.empty(); });
            if (stopping.load (std::memory_order_relaxed))
                return;
            job = std::move (queue.front());
            queue.pop_front();
            // Raised under the same lock as the pop, so pendingJobs() cannot miss a job on its way
            // from queued to running.
            ++running;
        }
        job();
        // Releases the job's captures outside the lock and before the count drops.
        job = nullptr;
        const std::lock_guard<std::mutex> hold (queueLock);
        --running;
    }
}
} // namespace orvantix::platform
