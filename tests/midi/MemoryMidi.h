#pragma once
// MidiServices over in-memory MIDI devices, for the MIDI unit tests.

#include "midi/MidiServices.h"
#include "platform/InMemoryMidiPorts.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace miditest
{
using Bytes = std::vector<uint8_t>;

// A MIDI message from its bytes, stamped `time` seconds (monotonic).
inline juce::MidiMessage msg (Bytes bytes, double time = 0.0) { return juce::MidiMessage (bytes.data(), (int) bytes.size(), time); }

inline juce::var json (const char* text) { return juce::JSON::parse (juce::String (text)); }

struct MemoryMidi
{
    orvantix::platform::InMemoryMidiPorts* devices = nullptr;
    MidiServices services { [this] (orvantix::platform::MidiPortSystem& s) {
        devices = &s.addBackend<orvantix::platform::InMemoryMidiPorts>();
    } };

    // A message from device `id` through the MIDI input thread; returns once it was handled.
    void deliver (const juce::String& id, Bytes bytes)
    {
        ASSERT_TRUE (devices->inject (id, std::move (bytes))) << "no open input " << id;
        ASSERT_TRUE (services.portSystem().waitUntilDelivered (10000));
    }

    // The remote events waiting, as "kind/trackId/instanceId/paramId/value" texts.
    std::vector<std::string> remoteEvents()
    {
        std::vector<std::string> out;
        const auto events = services.takeRemoteEvents();
        for (const auto& v : *events.getArray())
            out.push_back ((v["kind"].toString() + "/" + v["trackId"].toString() + "/" + v["instanceId"].toString() + "/"
                            + v["paramId"].toString() + "/" + juce::String ((double) v["value01"], 6))
                               .toStdString());
        return out;
    }

    // The remote events one message from `port` gives, handled on this thread.
    std::vector<std::string> eventsFor (const juce::String& port, const Bytes& message)
    {
        services.handleIncomingMidiMessage (port, msg (message));
        return remoteEvents();
    }

    std::vector<TrackMidiEvent> drainTrack()
    {
        TrackMidiEvent events[MidiServices::trackRingSlots];
        const int n = services.drainTrackEvents (events, MidiServices::trackRingSlots);
        return std::vector<TrackMidiEvent> (events, events + n);
    }
};

inline Bytes bytesOf (const TrackMidiEvent& e) { return Bytes (e.bytes, e.bytes + e.length); }
} // namespace miditest
