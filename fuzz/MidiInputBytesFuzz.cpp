// Bytes as MIDI devices deliver them, through the MIDI input thread and the input dispatch: every role
// (track, sync, remote, MPE) and a control surface listen on the devices. The input is a sequence of
// events, each a byte giving its device (low two bits) and length (the rest), then that many bytes; a
// message may be cut short, long, running-status or system-exclusive, as a device may send it. Beyond
// crashes and sanitizer reports, a finding is a report or track event that breaks its shape.

#include "FuzzSupport.h"
#include "MidiFuzzSupport.h"

using namespace orvantix::fuzz;

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static MemoryMidiServices midi;
    static const bool configured = [] {
        const auto prefs = juce::JSON::parse (R"({
            "takeoverMode":"pickup",
            "inputPorts":[{"id":"A","track":true,"sync":true,"mpe":true},{"id":"B","remote":true},{"id":"C","track":true,"remote":true}],
            "controlSurfaces":[{"surface":"mackie","input":"C","output":"C"},{"surface":"generic","input":"B"}]})");
        midi.services.applyPrefs (prefs);
        midi.services.setRemoteMap (juce::JSON::parse (R"([
            {"source":"cc:1:20","target":{"kind":"trackVolume","trackId":"t1"}},
            {"source":"note:1:60","target":{"kind":"transportPlay"}},
            {"source":"pb:1","target":{"kind":"deviceParam","trackId":"t1","instanceId":"d1","paramId":"p"}}])"));
        return true;
    }();
    require (configured, "the services are configured");

    size_t at = 0;
    int events = 0;
    while (at < size && events < 512)
    {
        const uint8_t head = data[at++];
        const size_t length = std::min<size_t> ((size_t) (head >> 2) + 1, size - at);
        if (length == 0)
            break;
        const auto* device = MemoryMidiServices::deviceIds[(head & 3) % 3];
        midi.devices->inject (device, std::vector<uint8_t> (data + at, data + at + length));
        at += length;
        ++events;
    }
    require (midi.services.portSystem().waitUntilDelivered (20000), "the input thread delivers every event");

    checkReports (midi.services);
    checkTrackEvents (midi.services);
    return 0;
}
