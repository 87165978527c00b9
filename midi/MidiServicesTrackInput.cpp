// The track event ring: the MIDI input thread writes it (handleTrackMessage), the audio thread
// drains it once per block (drainTrackEvents: no lock, no allocation).
#include "midi/MidiServices.h"

#include "midi/MidiPortHash.h"

// Sorts incoming MIDI into two paths. Note-ons, note-offs and controller 123 become compact
// records in a ring through pushTrackEvent, while aftertouch, channel pressure and pitch wheel go
// to pushRemote scaled to 0..1. drainTrackEvents later turns the records back into three-byte MIDI
// messages tagged with the port hash. The two ends share the ring through trackWrite, stored by
// the pushing side, and trackRead, stored by the draining side.
void MidiServices::handleTrackMessage (const juce::String& portId, const juce::MidiMessage& m)
{
    const uint32_t hash = MidiPortHash::ofPortId (portId);
    const auto channel = (uint8_t) juce::jlimit (1, 16, m.getChannel());

    if (m.isNoteOn())
    {
        pushTrackEvent ({ 1, channel, (uint8_t) (m.getNoteNumber() & 0x7F), (uint8_t) juce::jlimit (1, 127, (int) m.getVelocity()), hash });
    }
    else if (m.isNoteOff (true))
    {
        // The true argument also counts a note-on with velocity 0 as a note-off; isNoteOn() above
        // has already refused it.
        pushTrackEvent ({ 2, channel, (uint8_t) (m.getNoteNumber() & 0x7F), 0, hash });
    }
    else if (m.isController() && m.getControllerNumber() == 123)
    {
        pushTrackEvent ({ 3, channel, 0, 0, hash });
    }
    else if (m.isAftertouch())
    {
        pushRemote ({ "mpePolyPressure", juce::String (channel), {}, juce::String (m.getNoteNumber()),
                      (float) m.getAfterTouchValue() / 127.0f });
    }
    else if (m.isChannelPressure())
    {
        pushRemote ({ "mpeChannelPressure", juce::String (channel), {}, {}, (float) m.getChannelPressureValue() / 127.0f });
    }
    else if (m.isPitchWheel())
    {
        pushRemote ({ "mpePitchBend", juce::String (channel), {}, {}, (float) m.getPitchWheelValue() / 16383.0f });
    }
}

bool MidiServices::pushTrackEvent (const TrackEvent& event) noexcept
{
    const uint32_t w = trackWrite.load (std::memory_order_relaxed);
    const uint32_t next = (w + 1) % (uint32_t) trackRingSlots;
    // One slot stays empty, so equal indices can only mean an empty ring. When full, the new event
    // is refused and nothing queued is overwritten.
    if (next == trackRead.load (std::memory_order_acquire))
        return false;
    trackRing[w] = event;
    // The release store comes after the slot is written, so a reader that acquires this index sees
    // the whole event.
    trackWrite.store (next, std::memory_order_release);
    return true;
}

int MidiServices::drainTrackEvents (TrackMidiEvent* out, int maxEvents) noexcept
{
    const uint32_t w = trackWrite.load (std::memory_order_acquire);
    uint32_t r = trackRead.load (std::memory_order_relaxed);
    int written = 0;
    // Events beyond maxEvents stay queued for the next call.
    while (r != w && written < maxEvents && written < trackRingSlots)
    {
        const auto& e = trackRing[r];
        const int channel = juce::jlimit (1, 16, (int) e.channel);
        auto& t = out[written++];
        t.portHash = e.portHash;
        t.length = 3;
        switch (e.type)
        {
            // Channels are 1-based here and 0-based in the status byte: channel 10 gives 0x90 + 10
            // - 1 = 0x99.
            case 1: t.bytes[0] = (uint8_t) (0x90 + channel - 1); t.bytes[1] = e.note & 0x7F; t.bytes[2] = (uint8_t) juce::jmin<int> (e.velocity, 127); break;
            case 2: t.bytes[0] = (uint8_t) (0x80 + channel - 1); t.bytes[1] = e.note & 0x7F; t.bytes[2] = 0; break;
            case 3: t.bytes[0] = (uint8_t) (0xB0 + channel - 1); t.bytes[1] = 123; t.bytes[2] = 0; break;
            default: t.bytes[0] = t.bytes[1] = t.bytes[2] = 0; t.length = 0; break;
        }
        r = (r + 1) % (uint32_t) trackRingSlots;
    }
    // Stored only after the copies, because this hands the slots back to the writer.
    trackRead.store (r, std::memory_order_release);
    return written;
}
