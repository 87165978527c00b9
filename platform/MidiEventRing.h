#pragma once
// Any thread, one producer and one consumer at a time: a ring of variable-length MIDI events.
// Push and pop take no lock and allocate nothing, so a real-time thread may be either side.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvantix::platform
{

// Each record carries a tag (the port it belongs to), a time in seconds and up to maxEventBytes of
// message bytes. The storage is allocated once, at construction.
//
// Several threads may produce over the ring's life (the audio thread and the message thread both
// send to an output) as long as some lock orders them, so that two pushes never overlap: the
// release store of one push and the lock hand-over make the next producer see its index.
class MidiEventRing
{
public:
    static constexpr uint32_t maxEventBytes = 4096;

    struct Record
    {
        uint32_t tag = 0;
        uint32_t size = 0;
        double time = 0.0;
        uint8_t bytes[maxEventBytes];
    };

    // capacityBytes is rounded up to a power of two.
    explicit MidiEventRing (size_t capacityBytes);

    // Appends one record; false (nothing written) when it does not fit or is empty or larger than
    // maxEventBytes. Producer side: no lock, no allocation.
    bool push (uint32_t tag, double time, const uint8_t* data, uint32_t size) noexcept;

    // Takes the oldest record; false when the ring is empty. Consumer side: no lock, no allocation.
    bool pop (Record& out) noexcept;

    // The size of the oldest record's message, or 0 when the ring is empty. Consumer side.
    uint32_t peekSize() const noexcept;

    bool isEmpty() const noexcept;

    // Empties the ring. Only while neither side can run.
    void reset() noexcept;

    // Records that did not fit.
    uint64_t droppedCount() const noexcept { return dropped.load (std::memory_order_relaxed); }

private:
    static constexpr size_t headerBytes = 16;

    void copyIn (size_t position, const void* source, size_t count) noexcept;
    void copyOut (size_t position, void* dest, size_t count) const noexcept;

    std::vector<uint8_t> storage;
    size_t mask = 0;
    std::atomic<uint64_t> writeIndex { 0 }, readIndex { 0 };
    std::atomic<uint64_t> dropped { 0 };
};

} // namespace orvantix::platform
