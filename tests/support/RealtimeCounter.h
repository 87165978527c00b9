#pragma once
// Counts what the real-time rule forbids: operator new/delete and pthread_mutex_lock calls made
// by the calling thread while a RealtimeCounter is alive. Tests of audio-thread code (device
// blocks, engine callbacks) open one around the call they check. Link orvantix_realtime_counter.

namespace orvantix::test
{
class RealtimeCounter
{
public:
    RealtimeCounter() noexcept;
    ~RealtimeCounter();

    RealtimeCounter (const RealtimeCounter&) = delete;
    RealtimeCounter& operator= (const RealtimeCounter&) = delete;

    /** Allocations and frees counted so far by this thread inside the scope. */
    int allocations() const noexcept;
    /** Mutex locks counted so far; always 0 when locksAreCounted() is false. */
    int locks() const noexcept;

    /** False in ThreadSanitizer builds, whose runtime owns pthread_mutex_lock. */
    static bool locksAreCounted() noexcept;
};
} // namespace orvantix::test
