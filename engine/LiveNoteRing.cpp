// Producers on non-real-time threads; drainInto and toMessageBytes on the audio thread.

#include "engine/LiveNoteRing.h"

#include <algorithm>


namespace
{
// Carries live MIDI commands from several writing threads to the audio thread, which does not wait
// for them. Writers take turns on a mutex, fill a slot and then advance the write index; draining
// reads up to that index, turns the slots into MIDI bytes and advances the read index to free
// them.
std::uint8_t clamp7 (int v) noexcept { return (std::uint8_t) std::clamp (v, 0, 127); }
} // namespace

bool LiveNoteRing::push (LiveNoteCommand command)
{
    const std::lock_guard<std::mutex> hold (producerLock);
    const auto w = writeIndex.load (std::memory_order_relaxed);
    const auto next = (w + 1) & indexMask;

    // Equal indices mean empty, so the ring counts as full one slot early: with the read index at
    // 0, a write index of 127 is refused because next wraps to 0.
    if (next == readIndex.load (std::memory_order_acquire))
    {
        overflows.fetch_add (1, std::memory_order_relaxed);
        return false;
    }

    slots[w & indexMask] = command;
    // Must follow the slot write: this release pairs with the acquire load in drainInto, so the
    // consumer sees the finished command.
    writeIndex.store (next, std::memory_order_release);
    return true;
}

bool LiveNoteRing::pushNoteOff (int note)
{
    return push ({ LiveNoteCommand::noteOff, clamp7 (note), 0 });
}

bool LiveNoteRing::pushAllNotesOff()
{
    return push ({ LiveNoteCommand::allNotesOff, 0, 0 });
}

bool LiveNoteRing::pushProgramChange (int program)
{
    return push ({ LiveNoteCommand::programChange, clamp7 (program), 0 });
}

std::uint32_t LiveNoteRing::pending() const noexcept
{
    const auto w = writeIndex.load (std::memory_order_acquire);
    const auto r = readIndex.load (std::memory_order_acquire);
    // The mask undoes the unsigned wrap: write index 2 and read index 126 give 4.
    return (w - r) & indexMask;
}

bool LiveNoteRing::toMessageBytes (const LiveNoteCommand& c, std::uint8_t (&bytes)[3], int& length) noexcept
{
    switch (c.kind)
    {
        case LiveNoteCommand::noteOn:
            // Velocity saturates but the note number wraps: 200 becomes 127 as a velocity and 72
            // as a note.
            bytes[0] = 0x90; bytes[1] = (std::uint8_t) (c.a & 0x7f); bytes[2] = std::min<std::uint8_t> (c.b, 127);
            length = 3;
            return true;
        case LiveNoteCommand::noteOff:
            bytes[0] = 0x80; bytes[1] = (std::uint8_t) (c.a & 0x7f); bytes[2] = 0;
            length = 3;
            return true;
        case LiveNoteCommand::allNotesOff:
            bytes[0] = 0xb0; bytes[1] = 123; bytes[2] = 0;
            length = 3;
            return true;
        case LiveNoteCommand::controller:
            bytes[0] = 0xb0; bytes[1] = (std::uint8_t) (c.a & 0x7f); bytes[2] = (std::uint8_t) (c.b & 0x7f);
            length = 3;
            return true;
        case LiveNoteCommand::programChange:
            bytes[0] = 0xc0; bytes[1] = (std::uint8_t) (c.a & 0x7f); bytes[2] = 0;
            length = 2;
            return true;
        default:
            return false;
    }
}

int LiveNoteRing::drainInto (juce::MidiBuffer& midi) noexcept
{
    const auto w = writeIndex.load (std::memory_order_acquire);
    auto r = readIndex.load (std::memory_order_relaxed);
    int added = 0;

    while (r != w)
    {
        std::uint8_t bytes[3] {};
        int length = 0;
        if (toMessageBytes (slots[r & indexMask], bytes, length))
        {
            midi.addEvent (bytes, length, 0);
            ++added;
        }
        r = (r + 1) & indexMask;
    }

    // Stored once after the copying, so no producer can overwrite a slot still being read.
    // Commands pushed since w was loaded wait for the next call; unknown kinds are consumed
    // without being counted.
    readIndex.store (w, std::memory_order_release);
    return added;
}

