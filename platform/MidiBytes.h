#pragma once
// Any thread: whether bytes a MIDI device delivered as one event form one complete message.

#include <cstdint>

namespace orvantix::platform
{

// One complete message: a status byte, then exactly the data bytes it takes, each below 0x80. A system-exclusive
// message runs from 0xF0 to 0xF7 with only data bytes between. Devices and drivers can deliver cut-short,
// over-long or corrupted events; a data byte of 0x80 or more would read as a value outside 0..127.
inline bool isWellFormedMidiMessage (const uint8_t* bytes, uint32_t size) noexcept
{
    if (bytes == nullptr || size == 0 || bytes[0] < 0x80)
        return false;
    const uint8_t status = bytes[0];
    uint32_t expected = 0;
    if (status < 0xF0)
        expected = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 2 : 3;
    else if (status == 0xF0)
    {
        if (size < 2 || bytes[size - 1] != 0xF7)
            return false;
        for (uint32_t i = 1; i + 1 < size; ++i)
            if (bytes[i] >= 0x80)
                return false;
        return true;
    }
    else if (status == 0xF1 || status == 0xF3)
        expected = 2;
    else if (status == 0xF2)
        expected = 3;
    else if (status == 0xF4 || status == 0xF5 || status == 0xF7)
        return false;   // undefined, or an end of exclusive without its start
    else
        expected = 1;   // tune request and the real-time messages
    if (size != expected)
        return false;
    for (uint32_t i = 1; i < size; ++i)
        if (bytes[i] >= 0x80)
            return false;
    return true;
}

} // namespace orvantix::platform
