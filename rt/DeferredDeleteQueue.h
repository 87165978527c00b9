#pragma once
// Any thread retires; the message thread drains. The audio thread's retire is lock-free and never frees.

#include "platform/RecursivePriorityMutex.h"
#include "platform/RtRealtimeProbes.h"
#include <JuceHeader.h>
#include <atomic>
#include <cstdint>
#include <memory>

// The process-wide queue through which every object the audio thread may still hold is released
// later on the message thread. References are type-erased: releasing one runs the object's own
// destructor. Each lane has a single producer (the audio callback for the real-time lane, pushes
// serialised by pushMutex for the normal lane) and a single consumer (serialised by drainMutex).
class DeferredDeleteQueue
{
public:
    using Ref = std::shared_ptr<const void>;

    static constexpr int ringSlots = 256;      // 255 usable
    static constexpr int overflowSlots = 64;   // 63 usable
    static constexpr int rtPoolNodes = 512;
    static constexpr int normalPoolNodes = 128;
    static constexpr int drainRateHz = 30;

    struct Node
    {
        Ref value;
        Node* next = nullptr;
    };

    // One single-producer, single-consumer lane: a ring, an overflow ring and a pool of nodes.
    struct Lane
    {
        explicit Lane (int poolNodes);
        ~Lane();

        Ref ring[ringSlots];
        std::atomic<uint8_t> ringWrite { 0 }, ringRead { 0 };
        Ref overflow[overflowSlots];
        std::atomic<uint8_t> overflowWrite { 0 }, overflowRead { 0 };
        std::unique_ptr<Node[]> nodes;
        std::atomic<Node*> freeList { nullptr };
        std::atomic<Node*> usedList { nullptr };
        int poolSize = 0;
    };

    // Drains the queue on the message thread at drainHz.
    class Drainer : public juce::Timer
    {
    public:
        explicit Drainer (DeferredDeleteQueue& q) : queue (q) {}
        ~Drainer() override { stopTimer(); }
        void timerCallback() override;

    private:
        DeferredDeleteQueue& queue;
    };

    // The one queue of the process, created on first use.
    static DeferredDeleteQueue& instance();

    // Hands one reference to the queue; p is empty afterwards. An empty pointer is ignored.
    // On the audio thread: lock-free, allocation-free, frees nothing unless every reserve is full.
    template <typename T>
    static void retire (std::shared_ptr<T>& p) noexcept
    {
        if (p == nullptr)
            return;
        Ref ref (std::move (p));
        instance().retireRef (std::move (ref));
    }

    template <typename T>
    static void retire (std::shared_ptr<T>&& p) noexcept
    {
        auto local = std::move (p);
        retire (local);
    }

    template <typename T>
    static void adopt (std::shared_ptr<T>& next, std::shared_ptr<T>& audioCopy) noexcept
    {
        if (next == audioCopy)
            return;
        auto previous = std::move (audioCopy);
        audioCopy = std::move (next);
        retire (previous);
    }

    // Stores one reference in a lane; false when the lane's ring, overflow and pool are all full.
    // Audio thread (real-time lane): never locks, allocates or frees.
    bool pushLane (Lane& lane, Ref&& ref, bool realtime) noexcept;

    // Takes one reference out of a lane: ring, then overflow (oldest first), then the newest node.
    bool popOneLane (Lane& lane, Ref& out) noexcept;

    // Releases one queued reference outside the queue's locks; false when nothing was queued.
    bool flushOne();

    // Releases everything queued.
    void flushAll();

    // Creates the drainer or restarts it at drainHz. Message thread.
    void startDraining();

    // Deletes the drainer, so nothing drains on a timer any more. Message thread.
    void stopDraining();

    bool hasDrainer() const noexcept { return drainer != nullptr; }
    // The drainer's timer period in milliseconds; 0 without a drainer. Message thread.
    int drainIntervalMs() const noexcept { return drainer != nullptr ? drainer->getTimerInterval() : 0; }

    ~DeferredDeleteQueue();

private:
    DeferredDeleteQueue();

    int drainHz = drainRateHz;
    void retireRef (Ref&& ref) noexcept;
    bool pushShared (Ref&& ref) noexcept;
    bool popShared (Ref& out) noexcept;

    orvantix::platform::RecursivePriorityMutex pushMutex, drainMutex;
    Lane rtLane { rtPoolNodes };
    Lane normalLane { normalPoolNodes };
    Ref sharedRing[ringSlots];
    std::atomic<uint8_t> sharedWrite { 0 }, sharedRead { 0 };
    std::unique_ptr<Drainer> drainer;
};
