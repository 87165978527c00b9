// Producers on any thread (the audio thread through the real-time lane); consumers on the message thread.
#include "rt/DeferredDeleteQueue.h"

#include <mutex>

namespace
{
// Lock-free stack operations. Each stack has one popper, so a node cannot be popped and pushed
// back by someone else between a pop's read of the head and its compare-and-swap (no ABA).
void pushNode (std::atomic<DeferredDeleteQueue::Node*>& head, DeferredDeleteQueue::Node* node) noexcept
{
    auto* old = head.load (std::memory_order_relaxed);
    // A failed exchange reloads `old` with the current head, so `next` is set again on each try.
    // The release order makes the node's value and link visible to the thread that pops it.
    do
        node->next = old;
    while (! head.compare_exchange_weak (old, node, std::memory_order_release, std::memory_order_relaxed));
}

DeferredDeleteQueue::Node* popNode (std::atomic<DeferredDeleteQueue::Node*>& head) noexcept
{
    auto* old = head.load (std::memory_order_acquire);
    while (old != nullptr && ! head.compare_exchange_weak (old, old->next, std::memory_order_acquire, std::memory_order_acquire))
    {
    }
    return old;
}

// One slot stays empty, so that equal indices can only mean an empty ring. With 64 slots, a write
// index of 63 wraps to 0, and the push is refused while the read index is 0. The mask needs a
// power of two for `Slots`. A refused push leaves `ref` untouched, so the caller can offer it to
// the next reserve.
template <int Slots, typename Index>
bool pushRing (DeferredDeleteQueue::Ref (&slots)[Slots], std::atomic<Index>& write, const std::atomic<Index>& read,
               DeferredDeleteQueue::Ref& ref) noexcept
{
    constexpr unsigned mask = Slots - 1;
    const auto w = (unsigned) write.load (std::memory_order_relaxed) & mask;
    const auto next = (w + 1) & mask;
    if (next == ((unsigned) read.load (std::memory_order_acquire) & mask))
        return false;
    slots[w] = std::move (ref);
    write.store ((Index) next, std::memory_order_release);
    return true;
}

template <int Slots, typename Index>
bool popRing (DeferredDeleteQueue::Ref (&slots)[Slots], const std::atomic<Index>& write, std::atomic<Index>& read,
              DeferredDeleteQueue::Ref& out) noexcept
{
    constexpr unsigned mask = Slots - 1;
    const auto r = (unsigned) read.load (std::memory_order_relaxed) & mask;
    if (r == ((unsigned) write.load (std::memory_order_acquire) & mask))
        return false;
    // The move leaves the slot empty before the index frees it, so the producer's next store there
    // releases no old object.
    out = std::move (slots[r]);
    read.store ((Index) ((r + 1) & mask), std::memory_order_release);
    return true;
}
} // namespace

DeferredDeleteQueue::Lane::Lane (int poolNodes) : nodes (new Node[(size_t) poolNodes]), poolSize (poolNodes)
{
    for (int i = poolNodes - 1; i >= 0; --i)
        pushNode (freeList, &nodes[(size_t) i]);
}

DeferredDeleteQueue::Lane::~Lane() = default;

DeferredDeleteQueue::DeferredDeleteQueue() = default;

DeferredDeleteQueue::~DeferredDeleteQueue()
{
    // The drainer's timer callback uses the lanes, so it stops before they are destroyed.
    drainer.reset();
    // The lanes' destructors release whatever is still held.
}

DeferredDeleteQueue& DeferredDeleteQueue::instance()
{
    // The first call allocates the node pools of both lanes; later calls only return the queue.
    static DeferredDeleteQueue queue;
    return queue;
}

void DeferredDeleteQueue::retireRef (Ref&& ref) noexcept
{
    if (RtRealtimeProbes::isAudioThread())
    {
        if (pushLane (rtLane, std::move (ref), true))
            return;
    }
    else
    {
        // The normal lane's rings and free list allow one producer at a time, so the other threads
        // take turns here.
        std::lock_guard<orvantix::platform::RecursivePriorityMutex> guard (pushMutex);
        if (pushLane (normalLane, std::move (ref), false))
            return;
    }
    // Every reserve is in use: the reference goes here, on the caller's thread. Nothing leaks.
    ref.reset();
}

// `ref` is moved from only where it is stored, so after false the caller still owns it. The
// real-time lane can hold 255 + 63 + 512 references and then 255 in the shared ring, 1085 in all;
// the normal lane stops at 255 + 63 + 128 = 446.
bool DeferredDeleteQueue::pushLane (Lane& lane, Ref&& ref, bool realtime) noexcept
{
    if (pushRing (lane.ring, lane.ringWrite, lane.ringRead, ref))
        return true;
    if (pushRing (lane.overflow, lane.overflowWrite, lane.overflowRead, ref))
        return true;
    if (auto* node = popNode (lane.freeList))
    {
        node->value = std::move (ref);
        pushNode (lane.usedList, node);
        return true;
    }
    return realtime && pushShared (std::move (ref));
}

bool DeferredDeleteQueue::popOneLane (Lane& lane, Ref& out) noexcept
{
    if (popRing (lane.ring, lane.ringWrite, lane.ringRead, out))
        return true;
    if (popRing (lane.overflow, lane.overflowWrite, lane.overflowRead, out))
        return true;
    if (auto* node = popNode (lane.usedList))
    {
        out = std::move (node->value);
        // The value was moved out first, so a node returns to the free list empty and refilling it
        // destroys nothing.
        pushNode (lane.freeList, node);
        return true;
    }
    return false;
}

bool DeferredDeleteQueue::pushShared (Ref&& ref) noexcept
{
    return pushRing (sharedRing, sharedWrite, sharedRead, ref);
}

bool DeferredDeleteQueue::popShared (Ref& out) noexcept
{
    return popRing (sharedRing, sharedWrite, sharedRead, out);
}

bool DeferredDeleteQueue::flushOne()
{
    Ref taken;
    bool found = false;
    {
        std::lock_guard<orvantix::platform::RecursivePriorityMutex> guard (drainMutex);
        // The normal lane is tried only when the real-time lane and the shared ring both came up
        // empty.
        found = popOneLane (rtLane, taken) || popShared (taken) || popOneLane (normalLane, taken);
    }
    if (! found)
        return false;
    taken.reset(); // the destructor runs outside the queue's locks
    return true;
}

void DeferredDeleteQueue::flushAll()
{
    // References that a destructor retires during the flush are taken by this loop too.
    while (flushOne())
    {
    }
}

void DeferredDeleteQueue::startDraining()
{
    if (drainer == nullptr)
        drainer = std::make_unique<Drainer> (*this);
    drainer->startTimerHz (drainHz);
}

// What is still queued stays there until a later flush or the queue's destruction.
void DeferredDeleteQueue::stopDraining() { drainer.reset(); }

void DeferredDeleteQueue::Drainer::timerCallback() { queue.flushAll(); }
