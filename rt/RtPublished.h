#pragma once
// A snapshot one thread publishes and a real-time thread picks up by try-lock, keeping a copy of its own.
//
// Threads: exchange() and published() on non-real-time threads (the publisher is the message thread); pickUp() and
// peek() on the audio thread, or the render thread while the callback is held: they never wait, allocate or free
// (the audio copy they replace goes through the deferred-delete queue). read() holds the lock as published() does.

#include "rt/DeferredDeleteQueue.h"

#include <JuceHeader.h>

#include <memory>
#include <utility>

template <typename T> // usually const: RtPublished<const RtGraph>
class RtPublished
{
public:
    using Ptr = std::shared_ptr<T>;

    // Puts `next` in the slot and returns what it replaced, for the caller to dispose of outside the lock.
    Ptr exchange (Ptr next) noexcept
    {
        const juce::SpinLock::ScopedLockType guard (lock);
        slot.swap (next);
        return next;
    }

    // A share of the published snapshot (waits the few cycles a pick-up holds the lock).
    Ptr published() const noexcept
    {
        const juce::SpinLock::ScopedLockType guard (lock);
        return slot;
    }

    // The publisher's own look at what it published, without the lock: only the thread that calls exchange().
    const Ptr& publishedByPublisher() const noexcept { return slot; }

    // When the lock is free and the slot holds another snapshot, the audio copy takes it and the replaced copy is
    // retired while the lock is held (so its last release happens where the queue is drained); while the lock is
    // busy the copy stays.
    void pickUp (Ptr& audioCopy) noexcept
    {
        if (! lock.tryEnter())
            return;
        if (slot != audioCopy)
        {
            auto previous = std::move (audioCopy);
            audioCopy = slot;
            DeferredDeleteQueue::retire (previous);
        }
        lock.exit();
    }

    // A share of the published snapshot in `out` when the lock is free; false, and `out` unchanged, while it is busy.
    bool peek (Ptr& out) const noexcept
    {
        if (! lock.tryEnter())
            return false;
        out = slot;
        lock.exit();
        return true;
    }

    // f (published, audioCopy) under the lock, for a reader that needs both while the audio thread may pick up.
    template <typename F>
    auto read (const Ptr& audioCopy, F&& f) const
    {
        const juce::SpinLock::ScopedLockType guard (lock);
        return std::forward<F> (f) (slot, audioCopy);
    }

private:
    friend struct RtPublishedTestAccess;

    mutable juce::SpinLock lock;
    Ptr slot;
};
