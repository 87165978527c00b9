// Replaces the global operator new/delete (and, outside ThreadSanitizer builds, interposes
// pthread_mutex_lock) in the programs that link it, counting calls per thread while a counter
// is open. Any thread; counting costs one thread-local test per call.
#include "support/RealtimeCounter.h"

#include "platform/RtRealtimeProbes.h"

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <new>
#include <pthread.h>

namespace
{
// Depth of RealtimeCounters open on this thread. Being thread-local, it and the two counts below
// need no atomics.
thread_local int openCounters = 0;
thread_local int allocationCount = 0;
thread_local int lockCount = 0;

// The other audio threads' counts, while an OtherAudioThreads counter is open.
std::atomic<int> otherOpen { 0 };
std::atomic<int> otherAllocations { 0 }, otherLocks { 0 };

inline bool countsForOthers() noexcept
{
    // A thread with its own counter open is left out, so no call lands in both tallies. The cheap
    // tests come first, so isAudioThread() runs only while an OtherAudioThreads is open.
    return openCounters == 0 && otherOpen.load (std::memory_order_relaxed) > 0 && RtRealtimeProbes::isAudioThread();
}
} // namespace

void* operator new (std::size_t size)
{
    if (openCounters > 0)
        ++allocationCount;
    else if (countsForOthers())
        otherAllocations.fetch_add (1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhaustion here, so a zero-size request
    // asks for one byte.
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void* operator new[] (std::size_t size) { return operator new (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        // Going through the throwing form counts the call once and turns bad_alloc into null.
        return operator new (size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new[] (std::size_t size, const std::nothrow_t& tag) noexcept { return operator new (size, tag); }
void operator delete (void* p) noexcept
{
    // Frees share the tally with allocations, so a new and its matching delete add 2. Deleting
    // null adds nothing.
    if (openCounters > 0 && p != nullptr)
        ++allocationCount;
    else if (p != nullptr && countsForOthers())
        otherAllocations.fetch_add (1, std::memory_order_relaxed);
    std::free (p);
}
void operator delete[] (void* p) noexcept { operator delete (p); }
void operator delete (void* p, std::size_t) noexcept { operator delete (p); }
void operator delete[] (void* p, std::size_t) noexcept { operator delete (p); }

#if ! defined(__SANITIZE_THREAD__)
extern "C" int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    using Lock = int (*) (pthread_mutex_t*);
    // RTLD_NEXT finds the next definition after this one; calling pthread_mutex_lock by name would
    // recurse into this function.
    static Lock real = reinterpret_cast<Lock> (dlsym (RTLD_NEXT, "pthread_mutex_lock"));
    if (openCounters > 0)
        ++lockCount;
    else if (countsForOthers())
        otherLocks.fetch_add (1, std::memory_order_relaxed);
    return real (mutex);
}
#endif

namespace orvantix::test
{
RealtimeCounter::RealtimeCounter() noexcept
{
    // Only the outermost counter zeroes the tallies. If it has counted 3 when a nested one opens,
    // the nested one starts at 3, not 0.
    if (openCounters++ == 0)
        allocationCount = lockCount = 0;
}

RealtimeCounter::~RealtimeCounter() { --openCounters; }

int RealtimeCounter::allocations() const noexcept { return allocationCount; }
int RealtimeCounter::locks() const noexcept { return lockCount; }

RealtimeCounter::OtherAudioThreads::OtherAudioThreads() noexcept
{
    // Overlapping instances share one pair of totals, cleared only when the number open goes from
    // 0 to 1.
    if (otherOpen.fetch_add (1) == 0)
    {
        otherAllocations.store (0);
        otherLocks.store (0);
    }
}

RealtimeCounter::OtherAudioThreads::~OtherAudioThreads() { otherOpen.fetch_sub (1); }

int RealtimeCounter::OtherAudioThreads::allocations() const noexcept { return otherAllocations.load(); }
int RealtimeCounter::OtherAudioThreads::locks() const noexcept { return otherLocks.load(); }

bool RealtimeCounter::locksAreCounted() noexcept
{
#if defined(__SANITIZE_THREAD__)
    // The interposer above is compiled out here, so both lock tallies stay 0.
    return false;
#else
    return true;
#endif
}
} // namespace orvantix::test
