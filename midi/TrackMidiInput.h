#pragma once
// Audio thread (and offline renders): which of the block's hardware MIDI input a track takes.

#include "midi/TrackMidiEvent.h"
#include <JuceHeader.h>
#include <cstdint>

// The track chains give a MIDI track that monitors its input the drained track events (the
// engine's trackMidiEvents) whose port hash is the track's (a track hash of 0 takes every port) and
// whose channel passes the track's filter, at the block's start.
namespace TrackMidiInput
{
// Everything passes when midiChannel is below 1; otherwise system messages (0xF0 and above) and
// channel messages whose channel (1-16) is midiChannel. No lock, no allocation.
inline bool passesChannel (const uint8_t* bytes, int length, int midiChannel) noexcept
{
    if (midiChannel < 1 || length < 1)
        return true;
    if (bytes[0] >= 0xF0)
        return true;
    return (bytes[0] & 0x0F) + 1 == midiChannel;
}

// Appends the matching events to `out` at position 0; returns how many. No lock; only MIDI storage
// may grow (the engine prepares its buffers' room).
inline int appendForTrack (const TrackMidiEvent* events, int count, uint32_t trackPortHash, int midiChannel,
                           juce::MidiBuffer& out) noexcept
{
    int added = 0;
    for (int i = 0; i < count; ++i)
    {
        const auto& e = events[i];
        if (e.length == 0 || (trackPortHash != 0 && e.portHash != trackPortHash)
            || ! passesChannel (e.bytes, e.length, midiChannel))
            continue;
        out.addEvent (e.bytes, e.length, 0);
        ++added;
    }
    return added;
}
} // namespace TrackMidiInput
