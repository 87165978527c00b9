#pragma once
// Any thread: the 32-bit hash that tells track MIDI input apart by the port it came from.

#include "platform/Fnv1a.h"
#include <JuceHeader.h>
#include <cstdint>

namespace MidiPortHash
{
// The hash of a port id: FNV-1a of its UTF-8 bytes, 0 and 1 both becoming 1, so that 0 is left
// for "no port" (an empty id), which a track reads as "every port". The graph compiler gives a track
// the hash of the port id after "midi:" in its input type by this same rule.
inline uint32_t ofPortId (const juce::String& portId) noexcept
{
    if (portId.isEmpty())
        return 0;
    const uint32_t hash = orvantix::platform::fnv1a32 (portId.toRawUTF8());
    return hash <= 1u ? 1u : hash;
}
} // namespace MidiPortHash
