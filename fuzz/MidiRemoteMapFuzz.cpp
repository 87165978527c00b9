// MIDI preferences (ports and their roles, control surfaces, takeover) and the remote map, as
// set_midi_prefs and set_midi_remote_map hand them over: {"prefs": ..., "bindings": ...}. A battery of
// messages then goes through every port the documents name. Beyond crashes and sanitizer reports, a
// finding is a report that breaks its shape (see MidiFuzzSupport.h) or a surface dump that fails to
// answer.

#include "FuzzSupport.h"
#include "MidiFuzzSupport.h"

using namespace orvantix::fuzz;

namespace
{
juce::StringArray portsNamedIn (const juce::var& prefs)
{
    juce::StringArray ports { "A", "B", "C" };
    for (const char* list : { "inputPorts", "controlSurfaces" })
        if (const auto* entries = prefs[list].getArray())
            for (const auto& entry : *entries)
            {
                const auto id = entry[entry.hasProperty ("input") ? "input" : "id"].toString();
                if (id.isNotEmpty() && ports.size() < 8)
                    ports.addIfNotAlreadyThere (id);
            }
    return ports;
}

juce::MidiMessage message (std::initializer_list<int> bytes)
{
    uint8_t data[3] {};
    int n = 0;
    for (const int b : bytes)
        data[n++] = (uint8_t) b;
    return juce::MidiMessage (data, n, 0.0);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static MemoryMidiServices midi;
    auto& services = midi.services;

    const auto document = parsedRequest (data, size);
    if (! document.isObject())
        return 0;

    const auto prefs = document["prefs"];
    services.applyPrefs (prefs);
    services.setRemoteMap (document["bindings"]);

    // Notes, controllers on every channel (the surfaces' and transport's numbers among them), pitch
    // bend, pressure, clock and song position.
    const juce::MidiMessage battery[] = {
        message ({ 0x90, 60, 100 }), message ({ 0x80, 60, 0 }), message ({ 0x90, 94, 127 }), message ({ 0x90, 8, 1 }),
        message ({ 0xB0, 20, 64 }),  message ({ 0xB3, 20, 127 }), message ({ 0xBF, 7, 0 }),  message ({ 0xB0, 16, 65 }),
        message ({ 0xB0, 120, 0 }),  message ({ 0xB0, 123, 0 }),  message ({ 0xE0, 0, 64 }), message ({ 0xE1, 127, 127 }),
        message ({ 0xD0, 90 }),      message ({ 0xA0, 60, 20 }),  message ({ 0xF8 }),         message ({ 0xF2, 1, 0 }),
        message ({ 0xC0, 5 }),       message ({ 0xFA }),          message ({ 0xFC }),
    };
    for (const auto& port : portsNamedIn (prefs))
        for (const auto& m : battery)
            services.handleIncomingMidiMessage (port, m);

    for (int slot = -1; slot <= MidiServices::surfaceSlotCount; ++slot)
        services.dumpSurface (slot);
    require (services.listDevices().isArray(), "the device list is a list");

    checkReports (services);
    checkTrackEvents (services);
    return 0;
}
