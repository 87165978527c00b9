#pragma once
// Event classes of the built-in MIDI effects and instruments. Audio thread: pure functions of
// an event's bytes; no allocation, no lock.

#include <JuceHeader.h>

#include <cstdint>

namespace BuiltinMidiEvents
{
enum class Kind
{
    noteOn,  // status 0x90 to 0x9F with a velocity above 0
    noteOff, // status 0x80 to 0x8F (any velocity), or 0x90 to 0x9F with velocity 0
    other    // controllers, pressures, pitch bend, program change, system messages, short messages
};

/** One incoming event as the devices read it. `channel` is 1 to 16 for channel messages. */
struct Event
{
    Kind kind = Kind::other;
    int channel = 1;
    int note = 0;
    int velocity = 0;
    int position = 0;
    const uint8_t* data = nullptr;
    int size = 0;

    bool isNote() const noexcept { return kind != Kind::other; }
    int status() const noexcept { return size > 0 ? data[0] & 0xF0 : 0; }
};

/** The class of raw event bytes. A note message shorter than three bytes is "other". */
inline Kind classify (const uint8_t* data, int size) noexcept
{
    if (size < 3)
        return Kind::other;
    const int status = data[0] & 0xF0;
    if (status == 0x90)
        return data[2] > 0 ? Kind::noteOn : Kind::noteOff;
    return status == 0x80 ? Kind::noteOff : Kind::other;
}

inline Event read (const juce::MidiMessageMetadata& m) noexcept
{
    Event e;
    e.data = m.data;
    e.size = m.numBytes;
    e.position = m.samplePosition;
    e.kind = classify (m.data, m.numBytes);
    if (m.numBytes > 0 && m.data[0] < 0xF0)
        e.channel = (m.data[0] & 0x0F) + 1;
    if (e.isNote())
    {
        e.note = m.data[1] & 0x7F;
        e.velocity = m.data[2] & 0x7F;
    }
    return e;
}

/** Controller 120 (all sound off) or 123 (all notes off), on any channel. */
inline bool isAllOff (const uint8_t* data, int size) noexcept
{
    return size >= 3 && (data[0] & 0xF0) == 0xB0 && (data[1] == 120 || data[1] == 123);
}
} // namespace BuiltinMidiEvents
