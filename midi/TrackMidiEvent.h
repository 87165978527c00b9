#pragma once
// Audio thread: one track-MIDI event drained for a block.

#include <cstdint>

struct TrackMidiEvent
{
    uint8_t bytes[3] {};
    uint8_t length = 0;
    uint32_t portHash = 0;
};
