// MIDI input thread (remote map lookup, takeover, Mackie Control input) and message thread
// (set_midi_remote_map, dump_midi_surface).
#include "midi/MidiServices.h"

#include <cmath>
#include <mutex>

// Turns incoming controller, note and pitch wheel messages into remote events, and asks a
// surface's output device to report itself. Mapped messages are looked up by a text key in the
// bindings that setRemoteMap installs, while surface messages use fixed note, channel and
// controller ranges. Continuous values pass through applyTakeover, which keeps its state per key
// and may hold a value back; whatever survives goes to pushRemote. The bindings, takeover state,
// surfaces and open outputs are touched only under the port lock.
void MidiServices::setRemoteMap (const juce::var& bindings)
{
    // Held across the clear and the rebuild, so the input thread finds the old map or the new one,
    // not a half-filled one. Anything but an array leaves the map empty.
    std::lock_guard<Mutex> guard (portLock);
    remoteBindings.clear();
    if (auto* list = bindings.getArray())
    {
        for (const auto& v : *list)
        {
            auto* o = v.getDynamicObject();
            if (o == nullptr)
                continue;
            RemoteBinding b;
            b.source = o->getProperty ("source").toString();
            if (auto* target = o->getProperty ("target").getDynamicObject())
            {
                b.kind = target->getProperty ("kind").toString();
                b.trackId = target->getProperty ("trackId").toString();
                b.instanceId = target->getProperty ("instanceId").toString();
                b.paramId = target->getProperty ("paramId").toString();
            }
            // An entry without a source or a kind is dropped. Duplicate sources are kept, and the
            // lookup then uses the first.
            if (b.source.isNotEmpty() && b.kind.isNotEmpty())
                remoteBindings.push_back (std::move (b));
        }
    }
}

void MidiServices::handleRemoteMessage (const juce::MidiMessage& m)
{
    juce::String key;
    int raw = 0;
    if (m.isController())
    {
        // The key must equal a binding's source exactly: controller 7 on channel 1 gives "cc:1:7".
        key = "cc:" + juce::String (m.getChannel()) + ":" + juce::String (m.getControllerNumber());
        raw = m.getControllerValue();
    }
    else if (m.isNoteOn())
    {
        key = "note:" + juce::String (m.getChannel()) + ":" + juce::String (m.getNoteNumber());
        raw = m.getVelocity();
    }
    else
    {
        return;
    }

    RemoteBinding binding;
    {
        std::lock_guard<Mutex> guard (portLock);
        const auto it = std::find_if (remoteBindings.begin(), remoteBindings.end(),
                                      [&] (const RemoteBinding& b) { return b.source == key; });
        if (it == remoteBindings.end())
            return;
        // Copied because setRemoteMap may clear the vector as soon as the lock is released.
        binding = *it;
    }

    const float value = (float) raw / 127.0f;
    const float result = applyTakeover (key, value, value);
    if (result < 0.0f)
        return;
    pushRemote ({ binding.kind, binding.trackId, binding.instanceId, binding.paramId, result });
}

// Returns -1 to hold a value back, so callers test for below zero; 0 is a valid position.
float MidiServices::applyTakeover (const juce::String& key, float incoming, float current)
{
    const float v = juce::jlimit (0.0f, 1.0f, incoming);
    const float c = juce::jlimit (0.0f, 1.0f, current);
    const int mode = takeoverMode.load (std::memory_order_acquire);
    if (mode == 0)
        return v;

    std::lock_guard<Mutex> guard (portLock);
    // The first message for a key creates its entry with lastIncoming at -1.
    auto& state = takeover[key];
    if (state.pickedUp)
    {
        state.lastIncoming = v;
        return v;
    }

    const float last = state.lastIncoming;
    if (mode == 1)
    {
        state.lastIncoming = v;
        if (last < 0.0f)
            return -1.0f;
        // The crossing tests catch a fast move that skips the target: with c at 0.5, going from
        // 0.4 to 0.6 picks up although neither value is within 0.01.
        if ((v >= c && last <= c) || (v <= c && last >= c) || std::abs (v - c) < 0.01f)
        {
            state.pickedUp = true;
            return v;
        }
        return -1.0f;
    }

    if (last < 0.0f)
    {
        state.lastIncoming = v;
        return c;
    }
    // Scales the move over the travel left on that side. With c 0.5 and last 0.2, an incoming 0.6
    // gives 0.5 + 0.4 / 0.8 * 0.5 = 0.75, and 0.1 gives 0.25. The floor prevents 0 / 0 when last
    // is 1.
    float out = v >= last ? c + (v - last) / juce::jmax (1.0f - last, 0.000001f) * (1.0f - c)
                          : c * v / juce::jmax (last, 0.000001f);
    out = juce::jlimit (0.0f, 1.0f, out);
    state.lastIncoming = v;
    if (std::abs (out - v) < 0.01f || std::abs (v - c) < 0.01f)
        state.pickedUp = true;
    return out;
}

void MidiServices::handleSurfaceMessage (const juce::String&, const juce::MidiMessage& m)
{
    if (m.isPitchWheel())
    {
        const int channel = m.getChannel();
        // One fader per channel: channel 3 is sent as bank index "2".
        if (channel < 1 || channel > 8)
            return;
        const float v = (float) m.getPitchWheelValue() / 16383.0f;
        const float result = applyTakeover ("mackie:fader:" + juce::String (channel), v, v);
        if (result >= 0.0f)
            pushRemote ({ "trackVolumeBank", juce::String (channel - 1), {}, {}, result });
        return;
    }

    if (m.isNoteOn())
    {
        const int note = m.getNoteNumber();
        RemoteEvent e;
        e.value01 = 1.0f;
        if (note >= 0 && note <= 7)
            e = { "trackArmBank", juce::String (note), {}, {}, 1.0f };
        else if (note >= 8 && note <= 15)
            e = { "trackSoloBank", juce::String (note - 8), {}, {}, 1.0f };
        else if (note >= 16 && note <= 23)
            e = { "trackMuteBank", juce::String (note - 16), {}, {}, 1.0f };
        else if (note == 46) e.kind = "bankLeft";
        else if (note == 47) e.kind = "bankRight";
        else if (note == 86) e.kind = "transportCycle";
        else if (note == 91) e.kind = "transportRewind";
        else if (note == 92) e.kind = "transportForward";
        else if (note == 93) e.kind = "transportStop";
        else if (note == 94) e.kind = "transportPlay";
        else if (note == 95) e.kind = "transportRecord";
        // Notes outside the ranges above leave kind empty and send nothing.
        if (e.kind.isNotEmpty())
            pushRemote (e);
        return;
    }

    if (m.isController())
    {
        const int controller = m.getControllerNumber();
        if (controller < 16 || controller > 23)
            return;
        // The controller value is taken as an absolute position.
        const float v = (float) m.getControllerValue() / 127.0f;
        // The takeover target is fixed at 0.5, so pickup mode waits for the control to reach or
        // cross the centre.
        const float result = applyTakeover ("mackie:pan:" + juce::String (controller), v, 0.5f);
        if (result >= 0.0f)
            pushRemote ({ "trackPanBank", juce::String (controller - 16), {}, {}, result });
    }
}

juce::String MidiServices::dumpSurface (int slot)
{
    std::lock_guard<Mutex> guard (portLock);
    if (slot < 0 || slot >= (int) surfaces.size())
        return "Invalid surface slot";
    const auto& s = surfaces[(size_t) slot];
    if (s.surface == "none")
        return "No control surface selected";
    orvantix::platform::MidiOutputPort* target = nullptr;
    // There is no break, so the last output with a matching id is used. The pointer is used only
    // while the lock is held.
    for (auto& o : openOutputs)
        if (o.id == s.output)
            target = o.port.get();
    if (target == nullptr)
        return "Surface output port is not open";

    static const uint8_t mackieQuery[] = { 0xF0, 0x00, 0x00, 0x66, 0x14, 0x00, 0xF7 };
    static const uint8_t deviceInquiry[] = { 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7 };
    if (s.surface == "mackie")
        target->send (mackieQuery, (int) sizeof (mackieQuery));
    else
        target->send (deviceInquiry, (int) sizeof (deviceInquiry));
    return {};
}
