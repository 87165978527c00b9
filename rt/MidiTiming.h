#pragma once
// Audio thread (or a render thread): MIDI events that fell past the end of a block.

#include <cstdint>

namespace MidiTiming
{

struct CarryQueue
{
    static constexpr int capacity = 256;

    struct Event
    {
        uint8_t bytes[3] {};
        uint8_t length = 0;
        int64_t dueSample = 0;
    };

    Event events[capacity] {};
    int32_t count = 0;

    // Audio thread: no lock, no allocation.
    void clear() noexcept { count = 0; }
};

} // namespace MidiTiming
