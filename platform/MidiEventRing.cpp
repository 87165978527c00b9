// Producer and consumer sides of the MIDI event ring; neither locks nor allocates.
#include "platform/MidiEventRing.h"

#include <cstring>

namespace orvantix::platform
{

namespace
{
// Stores variable-length events as bytes in a circular buffer, each as a 16-byte header followed
// by the message padded to a multiple of 8. The read and write indexes only grow and are masked on
// access, so their difference is the number of bytes in use. push copies the record in and then
// publishes the write index; pop copies it out and then hands the space back through the read
// index.
size_t roundUpToPowerOfTwo (size_t n)
{
    size_t p = 64;
    while (p < n)
        p <<= 1;
    return p;
}

// Rounds up to a multiple of 8: 3 gives 8, 8 stays 8 and 9 gives 16.
size_t paddedSize (uint32_t size) { return ((size_t) size + 7u) & ~(size_t) 7u; }
} // namespace

MidiEventRing::MidiEventRing (size_t capacityBytes)
    : storage (roundUpToPowerOfTwo (capacityBytes)), mask (storage.size() - 1)
{
}

void MidiEventRing::copyIn (size_t position, const void* source, size_t count) noexcept
{
    // In a 64-byte ring, 16 bytes at position 120 start at 56: 8 go to the end and 8 wrap to the
    // front.
    const size_t start = position & mask;
    const size_t first = count < storage.size() - start ? count : storage.size() - start;
    std::memcpy (storage.data() + start, source, first);
    if (first < count)
        std::memcpy (storage.data(), static_cast<const uint8_t*> (source) + first, count - first);
}

void MidiEventRing::copyOut (size_t position, void* dest, size_t count) const noexcept
{
    const size_t start = position & mask;
    const size_t first = count < storage.size() - start ? count : storage.size() - start;
    std::memcpy (dest, storage.data() + start, first);
    if (first < count)
        std::memcpy (static_cast<uint8_t*> (dest) + first, storage.data(), count - first);
}

bool MidiEventRing::push (uint32_t tag, double time, const uint8_t* data, uint32_t size) noexcept
{
    // Refused input counts as dropped too, not only events that find the ring full.
    if (size == 0 || size > maxEventBytes || data == nullptr)
    {
        dropped.fetch_add (1, std::memory_order_relaxed);
        return false;
    }
    const uint64_t w = writeIndex.load (std::memory_order_relaxed);
    // Pairs with the release in pop, so space is reused only after the consumer has finished
    // copying from it.
    const uint64_t r = readIndex.load (std::memory_order_acquire);
    const size_t needed = headerBytes + paddedSize (size);
    if (storage.size() - (size_t) (w - r) < needed)
    {
        dropped.fetch_add (1, std::memory_order_relaxed);
        return false;
    }
    uint8_t header[headerBytes];
    std::memcpy (header, &tag, 4);
    std::memcpy (header + 4, &size, 4);
    std::memcpy (header + 8, &time, 8);
    copyIn ((size_t) w, header, headerBytes);
    copyIn ((size_t) w + headerBytes, data, size);
    // Stored last, so a consumer that sees the new index also sees the whole record.
    writeIndex.store (w + needed, std::memory_order_release);
    return true;
}

uint32_t MidiEventRing::peekSize() const noexcept
{
    const uint64_t r = readIndex.load (std::memory_order_relaxed);
    if (writeIndex.load (std::memory_order_acquire) == r)
        return 0;
    uint32_t size = 0;
    copyOut ((size_t) r + 4, &size, 4);
    return size;
}

bool MidiEventRing::pop (Record& out) noexcept
{
    const uint64_t r = readIndex.load (std::memory_order_relaxed);
    if (writeIndex.load (std::memory_order_acquire) == r)
        return false;
    uint8_t header[headerBytes];
    copyOut ((size_t) r, header, headerBytes);
    std::memcpy (&out.tag, header, 4);
    std::memcpy (&out.size, header + 4, 4);
    std::memcpy (&out.time, header + 8, 8);
    copyOut ((size_t) r + headerBytes, out.bytes, out.size);
    readIndex.store (r + headerBytes + paddedSize (out.size), std::memory_order_release);
    return true;
}

bool MidiEventRing::isEmpty() const noexcept
{
    return writeIndex.load (std::memory_order_acquire) == readIndex.load (std::memory_order_acquire);
}

void MidiEventRing::reset() noexcept
{
    readIndex.store (writeIndex.load (std::memory_order_acquire), std::memory_order_release);
}

} // namespace orvantix::platform
