#pragma once
// Any thread: tells code whether it runs inside the audio callback.

#include <atomic>
#include <cstdint>

// The audio callback raises audioDepth on entry and lowers it on exit; nothing else changes it.
// Code that may run on either side (retiring a snapshot, a MIDI send) asks isAudioThread().
struct RtRealtimeProbes
{
    static thread_local int audioDepth;

    // Audio thread: lock-free, allocation-free.
    static bool isAudioThread() noexcept { return audioDepth >= 1; }

    // Non-essential work the audio thread skipped because a lock was busy.
    static std::atomic<uint64_t>& skippedNonessential() noexcept;

    // Messages the audio thread handed to a MIDI output.
    static std::atomic<uint64_t>& socketCalls() noexcept;

    // Holds the calling thread inside the audio callback for its lifetime; never takes the depth below 0.
    struct ScopedAudioDepth
    {
        ScopedAudioDepth() noexcept { ++audioDepth; }
        ~ScopedAudioDepth() { if (audioDepth >= 1) --audioDepth; }
        ScopedAudioDepth (const ScopedAudioDepth&) = delete;
        ScopedAudioDepth& operator= (const ScopedAudioDepth&) = delete;
    };
};
