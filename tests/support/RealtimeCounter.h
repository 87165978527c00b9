#pragma once
// Counts what the real-time rule forbids: operator new/delete and pthread_mutex_lock calls made
// by the calling thread while a RealtimeCounter is alive (and, with OtherAudioThreads, by the other
// threads that run audio-thread work meanwhile). Tests of audio-thread code (device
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

    /** Counts, while one is alive, on every other thread that runs as the audio thread (RtRealtimeProbes::
        isAudioThread(): the live workers while they run tasks) and has no counter of its own open. */
    class OtherAudioThreads
    {
    public:
        OtherAudioThreads() noexcept;
        ~OtherAudioThreads();
        OtherAudioThreads (const OtherAudioThreads&) = delete;
        OtherAudioThreads& operator= (const OtherAudioThreads&) = delete;

        int allocations() const noexcept;
        int locks() const noexcept;
    };
};
} // namespace orvantix::test
