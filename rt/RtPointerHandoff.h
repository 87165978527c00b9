#pragma once
// An object that the message thread lends to the audio thread and takes back.

#include <atomic>
#include <thread>

// The message thread publishes a pointer; the audio thread reads it inside a Use scope; withdraw()
// clears it and returns only once no Use that may have read the old value is still open, so the object
// can be destroyed right after. Both sides use sequentially consistent operations: either the reader's
// entry is seen by withdraw, or the reader sees the cleared pointer. One reader thread at a time.
template <typename T>
class RtPointerHandoff
{
public:
    // Message thread.
    void publish (T* object) noexcept { pointer.store (object, std::memory_order_seq_cst); }

    // Message thread. Waits (yielding) for at most the rest of one open Use: the audio thread's feed.
    void withdraw() noexcept
    {
        pointer.store (nullptr, std::memory_order_seq_cst);
        while (readers.load (std::memory_order_seq_cst) != 0)
            std::this_thread::yield();
    }

    // Any thread: whether something is published (the object must not be touched through this).
    bool isPublished() const noexcept { return pointer.load (std::memory_order_acquire) != nullptr; }

    // Audio thread: holds the published object, if any, for the scope's lifetime. Lock-free, no allocation.
    class Use
    {
    public:
        explicit Use (RtPointerHandoff& h) noexcept : handoff (h)
        {
            handoff.readers.fetch_add (1, std::memory_order_seq_cst);
            object = handoff.pointer.load (std::memory_order_seq_cst);
        }
        ~Use() { handoff.readers.fetch_sub (1, std::memory_order_release); }
        Use (const Use&) = delete;
        Use& operator= (const Use&) = delete;

        T* get() const noexcept { return object; }

    private:
        RtPointerHandoff& handoff;
        T* object = nullptr;
    };

private:
    std::atomic<T*> pointer { nullptr };
    std::atomic<int> readers { 0 };
};
