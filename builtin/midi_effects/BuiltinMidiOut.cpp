// Audio thread, except the constructor (message thread).
#include "builtin/midi_effects/BuiltinMidiOut.h"

namespace
{
/** Bytes one event takes in a juce::MidiBuffer: its data after a 32-bit position and a 16-bit size. */
constexpr int eventCost (int size) noexcept { return size + (int) (sizeof (int32_t) + sizeof (uint16_t)); }

uint8_t channelStatus (int status, int channel) noexcept
{
    return (uint8_t) (status | (juce::jlimit (1, 16, channel) - 1));
}
} // namespace

BuiltinMidiOut::BuiltinMidiOut (int reserveBytes) : reserve (juce::jmax (256, reserveBytes))
{
    events.ensureSize ((size_t) reserve);
    spare.ensureSize ((size_t) reserve);
}

void BuiltinMidiOut::add (const uint8_t* data, int size, int position, bool isRelease) noexcept
{
    const int cost = eventCost (size);
    const int limit = isRelease ? reserve : reserve / 4 * 3;
    if (size <= 0 || used + cost > limit)
    {
        droppedEvents += size > 0 ? 1 : 0;
        return;
    }
    if (events.addEvent (data, size, juce::jmax (0, position)))
        used += cost;
}

void BuiltinMidiOut::pass (const BuiltinMidiEvents::Event& e) noexcept
{
    add (e.data, e.size, e.position, e.kind == BuiltinMidiEvents::Kind::noteOff);
}

void BuiltinMidiOut::noteOn (int channel, int note, int velocity, int position) noexcept
{
    const uint8_t bytes[] { channelStatus (0x90, channel), (uint8_t) juce::jlimit (0, 127, note),
                            (uint8_t) juce::jlimit (1, 127, velocity) };
    add (bytes, 3, position, false);
}

void BuiltinMidiOut::noteOff (int channel, int note, int position) noexcept
{
    const uint8_t bytes[] { channelStatus (0x80, channel), (uint8_t) juce::jlimit (0, 127, note), 0 };
    add (bytes, 3, position, true);
}

void BuiltinMidiOut::noteOffAs (const BuiltinMidiEvents::Event& e, int note) noexcept
{
    const uint8_t bytes[] { e.data[0], (uint8_t) juce::jlimit (0, 127, note), e.data[2] };
    add (bytes, 3, e.position, true);
}

void BuiltinMidiOut::controller (int channel, int number, int value, int position) noexcept
{
    const uint8_t bytes[] { channelStatus (0xB0, channel), (uint8_t) juce::jlimit (0, 127, number),
                            (uint8_t) juce::jlimit (0, 127, value) };
    add (bytes, 3, position, false);
}

void BuiltinMidiOut::channelPressure (int channel, int value, int position) noexcept
{
    const uint8_t bytes[] { channelStatus (0xD0, channel), (uint8_t) juce::jlimit (0, 127, value) };
    add (bytes, 2, position, false);
}

void BuiltinMidiOut::commitTo (juce::MidiBuffer& host) noexcept
{
    if (spareReady)
    {
        // The first block hands the host our storage, so that the buffer the engine passes every
        // block holds a whole reserve from then on; the host's old storage becomes the spare,
        // kept (never freed here) so that nothing is deallocated on this thread either.
        host.swapWith (events);
        events.swapWith (spare);
        spare.clear();
        spareReady = false;
    }
    else
    {
        host.clear();
        for (const auto m : events)
            host.addEvent (m.data, m.numBytes, m.samplePosition);
    }
    events.clear();
    used = 0;
}
