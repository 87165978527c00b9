#pragma once
// MIDI services over devices that exist only in memory, shared by the MIDI fuzz targets, and the checks
// every target makes of what the services report.

#include "FuzzCheck.h"
#include "midi/MidiServices.h"
#include "platform/InMemoryMidiPorts.h"

#include <JuceHeader.h>
#include <cmath>
#include <cstdio>

namespace orvantix::fuzz
{

struct MemoryMidiServices
{
    static inline const char* const deviceIds[] = { "A", "B", "C" };

    orvantix::platform::InMemoryMidiPorts* devices = nullptr;
    MidiServices services { [this] (orvantix::platform::MidiPortSystem& s) {
        devices = &s.addBackend<orvantix::platform::InMemoryMidiPorts>();
        for (const auto* id : deviceIds)
        {
            devices->addInputDevice (id);
            devices->addOutputDevice (id);
        }
    } };
};

// Every waiting remote event is an object with a kind and a value within 0..1; the status payload is
// an object that survives a JSON round trip.
inline void checkReports (MidiServices& services)
{
    const auto events = services.takeRemoteEvents();
    require (events.isArray(), "remote events are a list");
    for (const auto& e : *events.getArray())
    {
        require (e.isObject(), "a remote event is an object");
        const double value = e["value01"];
        const bool inRange = std::isfinite (value) && value >= 0.0 && value <= 1.0;
        if (! inRange)
            std::fprintf (stderr, "%s\n", juce::JSON::toString (e, true).toRawUTF8());
        require (inRange, "a remote value lies within 0..1");
    }
    const auto status = services.statusVar();
    require (status.isObject(), "the status payload is an object");
    const auto text = juce::JSON::toString (status, true);
    require (juce::JSON::parse (text).isObject(), "the status payload reads back as JSON");
}

// Drained track events carry a message of 1 to 3 bytes.
inline void checkTrackEvents (MidiServices& services)
{
    TrackMidiEvent events[MidiServices::trackRingSlots];
    const int n = services.drainTrackEvents (events, MidiServices::trackRingSlots);
    require (n >= 0 && n <= MidiServices::trackRingSlots, "the drain stays within the ring");
    for (int i = 0; i < n; ++i)
        require (events[i].length >= 1 && events[i].length <= 3, "a track event is 1 to 3 bytes");
}

} // namespace orvantix::fuzz
