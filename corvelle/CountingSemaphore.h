#pragma once

// A counting semaphore: wait() blocks until a signal() is available and takes it.

#include <condition_variable>
#include <mutex>

namespace corvelle
{

class CountingSemaphore
{
public:
    explicit CountingSemaphore (int initialCount) : count (initialCount) {}

    void signal()
    {
        {
            std::lock_guard<std::mutex> lock (mutex);
            ++count;
        }
        available.notify_one();
    }

    void wait()
    {
        std::unique_lock<std::mutex> lock (mutex);
        available.wait (lock, [this] { return count > 0; });
        --count;
    }

private:
    std::mutex mutex;
    std::condition_variable available;
    int count;
};

} // namespace corvelle
