#pragma once
// Control thread pushes, audio thread (or an offline render) drains: queued parameter changes.

#include <atomic>
#include <cstdint>

class ParamAutomationFifo
{
public:
    static constexpr int slots = 512;
    static constexpr int maxDrain = 256;

    struct Event
    {
        char paramId[64] {};
        float value = 0.0f;
        int32_t sampleOffset = 0;
    };

    // Single producer. False when the ring is full (511 pending) or the value is not finite;
    // a value outside 0..1 is clamped and counted, a negative offset becomes 0.
    bool push (const char* paramId, float value, int32_t sampleOffset) noexcept;

    // Takes every pending event, drops those without an id, keeps the newest of equal (id, offset),
    // orders by offset then arrival and writes the first maxDrain into out. Audio thread: no lock, no allocation.
    int drainSorted (Event (&out)[maxDrain]) noexcept;

    uint64_t fullRefusals() const noexcept { return fullCount.load (std::memory_order_relaxed); }
    uint64_t nonFiniteRefusals() const noexcept { return nonFiniteCount.load (std::memory_order_relaxed); }
    uint64_t clampedValues() const noexcept { return clampedCount.load (std::memory_order_relaxed); }
    uint64_t overflows() const noexcept { return overflowCount.load (std::memory_order_relaxed); }

private:
    Event ring[slots];
    std::atomic<uint32_t> writeCounter { 0 }, readCounter { 0 };
    std::atomic<uint64_t> fullCount { 0 }, nonFiniteCount { 0 }, clampedCount { 0 }, overflowCount { 0 };
    Event work[slots];   // consumer only
    int32_t arrival[slots] {};
};
