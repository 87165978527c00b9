#pragma once
// Audio thread and offline render threads: caps one block's MIDI so a flood never reaches a device.

#include <JuceHeader.h>
#include <cstdint>

namespace MidiFloodPolicy
{

constexpr int maxEventsPerBlock = 2048;

struct CapResult
{
    int32_t kept = 0;
    int32_t dropped = 0;
    bool capped = false;
};

// True for note-off, note-on with velocity 0, and controllers 123 (all notes off) and 120 (all sound off).
bool isReleaseEvent (const uint8_t* bytes, int length) noexcept;

// Writes at most 2048 events of in into out (cleared first; must not be in), release events
// preferred over ordinary ones, sorted by position then arrival, positions clamped into the block,
// each message cut to its first three bytes. Audio thread: works in a thread-local table; the only
// storage that may grow is out's.
CapResult applyCap (const juce::MidiBuffer& in, juce::MidiBuffer& out, int numSamples);

} // namespace MidiFloodPolicy
