#pragma once
// A fixed-capacity queue of notes a MIDI effect will send later, in order of insertion. Audio
// thread only; its storage is part of the device, so nothing allocates.

#include <array>
#include <cstdint>

class BuiltinPendingNotes
{
public:
    static constexpr int capacity = 1024;

    struct Entry
    {
        int32_t samplesLeft = 0;
        int32_t note = 0;
        int32_t velocity = 0;
        bool noteOn = false;
    };

    bool empty() const noexcept { return size == 0; }
    int count() const noexcept { return size; }
    const Entry& operator[] (int i) const noexcept { return entries[(size_t) i]; }

    /** Appends a note-on and its note-off together, or neither when the queue is full, so that a
        queued note never starts without its end. False when dropped. */
    bool appendPair (const Entry& on, const Entry& off) noexcept
    {
        if (size + 2 > capacity)
            return false;
        entries[(size_t) size++] = on;
        entries[(size_t) size++] = off;
        return true;
    }

    void countDown (int samples) noexcept
    {
        for (int i = 0; i < size; ++i)
            entries[(size_t) i].samplesLeft -= samples;
    }

    /** Walks the queue from the front and removes every entry whose samples left is 0 or less,
        calling `due (entry)` for each in order; the others keep their order. Pairs that `due`
        appends go to the end and are not walked in the same call. */
    template <typename Due>
    void takeDue (Due&& due) noexcept
    {
        const int walked = size;
        int kept = 0;
        for (int i = 0; i < walked; ++i)
        {
            const Entry e = entries[(size_t) i];
            if (e.samplesLeft > 0)
                entries[(size_t) kept++] = e;
            else
                due (e);
        }
        // Appended entries sit after the walked range; close the gap behind the kept ones.
        const int appended = size - walked;
        for (int i = 0; i < appended; ++i)
            entries[(size_t) (kept + i)] = entries[(size_t) (walked + i)];
        size = kept + appended;
    }

    void clear() noexcept { size = 0; }

private:
    std::array<Entry, capacity> entries {};
    int size = 0;
};
