#pragma once
// A recursive mutex with priority inheritance (pthread). Never taken by the audio thread.

#include <pthread.h>

namespace orvantix::platform
{

// Satisfies Lockable, so it works with std::lock_guard, std::unique_lock and std::scoped_lock.
// Priority inheritance keeps a low-priority holder from stalling a higher-priority waiter.
class RecursivePriorityMutex
{
public:
    RecursivePriorityMutex() noexcept;
    ~RecursivePriorityMutex();

    RecursivePriorityMutex (const RecursivePriorityMutex&) = delete;
    RecursivePriorityMutex& operator= (const RecursivePriorityMutex&) = delete;

    void lock() noexcept { pthread_mutex_lock (&handle); }
    void unlock() noexcept { pthread_mutex_unlock (&handle); }
    bool try_lock() noexcept { return pthread_mutex_trylock (&handle) == 0; }

private:
    pthread_mutex_t handle;
};

} // namespace orvantix::platform
