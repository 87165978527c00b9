// The event classes the MIDI effects and instruments read: note-on, note-off (a velocity-0
// note-on included), everything else; the channel; the all-notes-off controllers.

#include "builtin/common/BuiltinMidiEvents.h"

#include <gtest/gtest.h>
#include <vector>

using BuiltinMidiEvents::Kind;

TEST (BuiltinMidiEvents, ClassesOfRawEvents)
{
    struct Case { std::vector<uint8_t> bytes; Kind kind; int channel; };
    const Case cases[] {
        { { 0x90, 60, 1 }, Kind::noteOn, 1 },   { { 0x9F, 60, 127 }, Kind::noteOn, 16 }, { { 0x95, 60, 0 }, Kind::noteOff, 6 },
        { { 0x80, 60, 64 }, Kind::noteOff, 1 }, { { 0x8A, 0, 0 }, Kind::noteOff, 11 },   { { 0xB0, 74, 3 }, Kind::other, 1 },
        { { 0xA0, 60, 3 }, Kind::other, 1 },    { { 0xD3, 3 }, Kind::other, 4 },          { { 0xE0, 0, 64 }, Kind::other, 1 },
        { { 0xF8 }, Kind::other, 1 },           { { 0x90, 60 }, Kind::other, 1 },
    };
    for (const auto& c : cases)
    {
        juce::MidiBuffer midi;
        midi.addEvent (c.bytes.data(), (int) c.bytes.size(), 7);
        for (const auto m : midi)
        {
            const auto e = BuiltinMidiEvents::read (m);
            EXPECT_EQ (e.kind, c.kind) << std::hex << (int) c.bytes[0];
            EXPECT_EQ (e.channel, c.channel) << std::hex << (int) c.bytes[0];
            EXPECT_EQ (e.position, 7);
        }
    }
}

TEST (BuiltinMidiEvents, AllSoundOffAndAllNotesOffOnAnyChannel)
{
    struct Case { std::vector<uint8_t> bytes; bool allOff; };
    for (const auto& c : { Case { { 0xB0, 120, 0 }, true }, Case { { 0xBF, 123, 0 }, true }, Case { { 0xB3, 121, 0 }, false },
                           Case { { 0x90, 123, 1 }, false }, Case { { 0xB0, 123 }, false } })
        EXPECT_EQ (BuiltinMidiEvents::isAllOff (c.bytes.data(), (int) c.bytes.size()), c.allOff) << std::hex << (int) c.bytes[0] << " " << std::dec << (int) c.bytes[1];
}
