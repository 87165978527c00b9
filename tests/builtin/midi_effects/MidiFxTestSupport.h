#pragma once
// MIDI-effect tests read a block as a list of events: sample position and bytes. A test states
// the events it sends and the events it expects back, compared as whole lists.

#include "support/BuiltinTestSupport.h"

#include <ostream>
#include <vector>

namespace midifxtest
{
struct Ev
{
    int position = 0;
    int status = 0;  // the status byte, channel included
    int data1 = 0;
    int data2 = -1;  // -1 for a two-byte message

    bool operator== (const Ev& o) const
    {
        return position == o.position && status == o.status && data1 == o.data1 && data2 == o.data2;
    }
    bool isNoteOn() const { return (status & 0xF0) == 0x90 && data2 > 0; }
    bool isNoteOff() const { return (status & 0xF0) == 0x80 || ((status & 0xF0) == 0x90 && data2 == 0); }
    int channel() const { return (status & 0x0F) + 1; }
};

inline std::ostream& operator<< (std::ostream& os, const Ev& e)
{
    os << "{" << e.position << ": " << std::hex << e.status << std::dec << " " << e.data1;
    if (e.data2 >= 0)
        os << " " << e.data2;
    return os << "}";
}

using Events = std::vector<Ev>;

/** Note-on on a channel 1 to 16. */
inline Ev on (int position, int note, int velocity, int channel = 1) { return { position, 0x90 + channel - 1, note, velocity }; }
/** Note-off as status 0x80 with velocity 0 (the form the effects write). */
inline Ev off (int position, int note, int channel = 1) { return { position, 0x80 + channel - 1, note, 0 }; }
inline Ev cc (int position, int number, int value, int channel = 1) { return { position, 0xB0 + channel - 1, number, value }; }
inline Ev pressure (int position, int value, int channel = 1) { return { position, 0xD0 + channel - 1, value, -1 }; }
inline Ev bend (int position, int lsb, int msb, int channel = 1) { return { position, 0xE0 + channel - 1, lsb, msb }; }

inline void fill (juce::MidiBuffer& midi, const Events& events)
{
    midi.clear();
    for (const auto& e : events)
    {
        const uint8_t bytes[] { (uint8_t) e.status, (uint8_t) e.data1, (uint8_t) juce::jmax (0, e.data2) };
        midi.addEvent (bytes, e.data2 >= 0 ? 3 : 2, e.position);
    }
}

inline Events read (const juce::MidiBuffer& midi)
{
    Events events;
    for (const auto m : midi)
        events.push_back ({ m.samplePosition, m.data[0], m.numBytes > 1 ? m.data[1] : 0, m.numBytes > 2 ? m.data[2] : -1 });
    return events;
}

/** One block of `frames` samples through the device: the events it returns. The audio buffer is
    filled with a ramp and checked to come back unchanged. */
inline Events block (juce::AudioProcessor& device, const Events& in, int frames = 512)
{
    orvantix::platform::ScopedFlushToZero flushToZero;
    juce::AudioBuffer<float> audio (2, frames);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
            audio.setSample (ch, i, (float) (i + ch) * 1e-3f);
    juce::MidiBuffer midi;
    fill (midi, in);
    device.processBlock (audio, midi);
    bool unchanged = true;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
            unchanged = unchanged && audio.getSample (ch, i) == (float) (i + ch) * 1e-3f;
    EXPECT_TRUE (unchanged) << "a MIDI effect changed the audio";
    return read (midi);
}

/** Events of many blocks, their positions counted from the start of the first block. */
struct Timeline
{
    juce::AudioProcessor& device;
    int64_t now = 0;
    Events all;

    /** Runs one block and appends its output at absolute positions; returns the block's own. */
    Events run (const Events& in, int frames)
    {
        auto out = block (device, in, frames);
        for (auto e : out)
        {
            e.position += (int) now;
            all.push_back (e);
        }
        now += frames;
        return out;
    }

    void idle (int blocks, int frames)
    {
        for (int b = 0; b < blocks; ++b)
            run ({}, frames);
    }
};

/** A device of the kind with plain parameter values set, prepared at 48 kHz. */
inline std::unique_ptr<juce::AudioProcessor> device (const char* kind, const builtintest::Params& values = {})
{
    auto d = builtintest::makeWith (kind, values);
    EXPECT_NE (d, nullptr) << kind;
    return d;
}
} // namespace midifxtest
