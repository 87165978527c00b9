// Message thread (construction, preferences, listing), MIDI input thread (dispatch, learn, the
// remote ring's producer) and control thread (status, learn, the remote ring's consumer).
#include "midi/MidiServices.h"

#include <algorithm>
#include <mutex>

using orvantix::platform::MidiPortSystem;

// Opens the MIDI ports that the preferences ask for and routes what arrives on them. applyPrefs
// rebuilds the port entries and surface slots, then closes and opens ports to match.
// handleIncomingMidiMessage looks a port up in those lists and passes its messages to the tempo
// follower or to the surface, track, transport and remote handlers. portLock guards the entries,
// slots and open ports, and is free while devices open or close and while messages are handled.
// Remote events reach the control thread through a lock-free ring that statusVar drains, the
// learned source through learnLock.
MidiServices::MidiServices() : MidiServices ([] (MidiPortSystem& system) { system.addPlatformBackends(); }) {}

// The port system is built first because setup adds its backends to it; an empty setup adds none.
// This object is the sink that incoming messages are delivered to.
MidiServices::MidiServices (const BackendSetup& setup)
    : surfaces ((size_t) surfaceSlotCount)
{
    orvantix::platform::MidiInputSink& sink = *this;
    ports = std::make_unique<MidiPortSystem> (sink);
    if (setup)
        setup (*ports);
}

MidiServices::~MidiServices()
{
    std::vector<OpenInput> inputs;
    std::vector<OpenOutput> outputs;
    {
        std::lock_guard<Mutex> guard (portLock);
        inputs.swap (openInputs);
        outputs.swap (openOutputs);
    }
    // Closed with the port lock free: the input thread may be waiting for it right now.
    for (auto& i : inputs)
        i.port->stop();
    inputs.clear();
    outputs.clear();
    // Goes last, so the port system outlives the ports opened through it.
    ports.reset();
}

//==============================================================================
namespace
{
bool hasRole (const MidiServices::PortFlags& e) { return e.track || e.sync || e.remote || e.mpe; }

// The id that listDevices reports, with the name standing in for a missing identifier. findDevice
// compares by the same rule, so a listed id finds its device again.
juce::String portIdOf (const juce::MidiDeviceInfo& d) { return d.identifier.isNotEmpty() ? d.identifier : d.name; }

// A value that is not an array gives no entries, and elements that are not objects or have no id
// are skipped. Missing flags read as false.
std::vector<MidiServices::PortFlags> readPortEntries (const juce::var& list, bool inputs)
{
    std::vector<MidiServices::PortFlags> entries;
    if (auto* a = list.getArray())
    {
        for (const auto& v : *a)
        {
            auto* o = v.getDynamicObject();
            if (o == nullptr)
                continue;
            MidiServices::PortFlags e;
            e.id = o->getProperty ("id").toString();
            e.label = o->getProperty ("label").toString();
            if (e.label.isEmpty())
                e.label = e.id;
            e.track = (bool) o->getProperty ("track");
            e.sync = (bool) o->getProperty ("sync");
            e.remote = (bool) o->getProperty ("remote");
            // An output entry never carries the MPE flag, whatever the preferences say.
            e.mpe = inputs && (bool) o->getProperty ("mpe");
            if (e.id.isNotEmpty())
                entries.push_back (std::move (e));
        }
    }
    return entries;
}

// Makes an empty field equal to "none", so later tests need to look for one value only.
juce::String noneIfEmpty (const juce::String& s) { return s.isEmpty() ? juce::String ("none") : s; }

// The device to open for a wanted port id: the one whose port id it is, else the one of that name.
const juce::MidiDeviceInfo* findDevice (const juce::Array<juce::MidiDeviceInfo>& devices, const juce::String& wanted)
{
    // The ids of all devices are tried before any name, so an exact id wins over an earlier device
    // that merely has the wanted text as its name.
    for (const auto& d : devices)
        if (portIdOf (d) == wanted)
            return &d;
    for (const auto& d : devices)
        if (d.name == wanted)
            return &d;
    return nullptr;
}

// Moves the open ports that are no longer wanted, or whose device went away (so that they are opened
// again), from `open` to `retired`, and leaves in `wanted` only the ids still to open.
template <typename Open>
void retire (std::vector<Open>& open, juce::StringArray& wanted, std::vector<Open>& retired)
{
    for (auto it = open.begin(); it != open.end();)
    {
        // A dead port is retired while its id stays in wanted, which makes applyPrefs open the
        // device again if it is listed.
        if (! wanted.contains (it->id) || ! it->port->isAlive())
        {
            retired.push_back (std::move (*it));
            it = open.erase (it);
        }
        else
        {
            // The port stays as it is; without this removal applyPrefs would open its device a
            // second time.
            wanted.removeString (it->id);
            ++it;
        }
    }
}
} // namespace

// Takes portLock twice: first to rebuild the lists and pick the ports to retire, and at the end to
// add the newly opened ones. Prefs that are not an object empty the port entries but keep the
// takeover mode, the follower pair and the surface slots, so ports named by surfaces are still
// wanted.
void MidiServices::applyPrefs (const juce::var& prefs)
{
    // Under the port lock only the lists change and the ports to close are taken out; devices are
    // opened and closed with the lock free.
    juce::StringArray wantedInputs, wantedOutputs;
    std::vector<OpenInput> retiredInputs;
    std::vector<OpenOutput> retiredOutputs;
    {
        std::lock_guard<Mutex> guard (portLock);
        inputEntries.clear();
        outputEntries.clear();
        if (auto* o = prefs.getDynamicObject())
        {
            const auto mode = o->getProperty ("takeoverMode").toString();
            takeoverMode.store (mode == "pickup" ? 1 : mode == "valueScaling" ? 2 : 0, std::memory_order_release);

            const auto pair = o->getProperty ("tempoFollowerInputChannel").toString();
            // The pair becomes an index from 0: "5/6" gives 2, and text not listed here, "1/2"
            // included, gives 0.
            follower.setInputPair (pair == "3/4" ? 1 : pair == "5/6" ? 2 : pair == "7/8" ? 3 : 0);

            inputEntries = readPortEntries (o->getProperty ("inputPorts"), true);
            outputEntries = readPortEntries (o->getProperty ("outputPorts"), false);

            // Without an array the earlier slots stay. An element that is not an object still
            // takes up a slot, so those after it keep their index.
            if (auto* list = o->getProperty ("controlSurfaces").getArray())
            {
                surfaces.clear();
                for (const auto& v : *list)
                {
                    SurfaceSlot slot;
                    if (auto* s = v.getDynamicObject())
                    {
                        slot.surface = noneIfEmpty (s->getProperty ("surface").toString());
                        slot.input = noneIfEmpty (s->getProperty ("input").toString());
                        slot.output = noneIfEmpty (s->getProperty ("output").toString());
                    }
                    surfaces.push_back (slot);
                }
                // Pads a short list, so that slot indices below surfaceSlotCount stay valid.
                while (surfaces.size() < (size_t) surfaceSlotCount)
                    surfaces.emplace_back();
            }
        }

        // Entries without a role stay listed but open no device. An id wanted by both an entry and
        // a surface is added once and shares one port.
        for (const auto& e : inputEntries)
            if (hasRole (e))
                wantedInputs.addIfNotAlreadyThere (e.id);
        for (const auto& e : outputEntries)
            if (e.track || e.sync || e.remote)
                wantedOutputs.addIfNotAlreadyThere (e.id);
        for (const auto& s : surfaces)
        {
            // A slot without a surface opens no ports, even if it names some.
            if (s.surface == "none")
                continue;
            if (s.input != "none")
                wantedInputs.addIfNotAlreadyThere (s.input);
            if (s.output != "none")
                wantedOutputs.addIfNotAlreadyThere (s.output);
        }

        retire (openInputs, wantedInputs, retiredInputs);
        retire (openOutputs, wantedOutputs, retiredOutputs);
    }

    // Old ports are closed before new ones are opened, so a device that is being reopened is not
    // still held by its retired port.
    for (auto& i : retiredInputs)
        i.port->stop();
    retiredInputs.clear();
    retiredOutputs.clear();

    std::vector<OpenInput> openedInputs;
    std::vector<OpenOutput> openedOutputs;
    if (! wantedInputs.isEmpty())
    {
        const auto devices = ports->availableInputs();
        // An id without a device, or whose port fails to open, is passed over. As it never enters
        // the open list, the next applyPrefs tries it again.
        for (const auto& id : wantedInputs)
            if (const auto* device = findDevice (devices, id))
                if (auto port = ports->openInput (device->identifier.isNotEmpty() ? device->identifier : device->name, id))
                {
                    // Messages may arrive from here on, before the port is in openInputs. Dispatch
                    // reads only the entries and slots, which are already up to date.
                    port->start();
                    openedInputs.push_back ({ id, std::move (port) });
                }
    }
    if (! wantedOutputs.isEmpty())
    {
        const auto devices = ports->availableOutputs();
        for (const auto& id : wantedOutputs)
            if (const auto* device = findDevice (devices, id))
                if (auto port = ports->openOutput (device->identifier.isNotEmpty() ? device->identifier : device->name))
                    openedOutputs.push_back ({ id, std::move (port) });
    }

    std::lock_guard<Mutex> guard (portLock);
    for (auto& i : openedInputs)
        openInputs.push_back (std::move (i));
    for (auto& o : openedOutputs)
        openOutputs.push_back (std::move (o));
}

juce::var MidiServices::listDevices()
{
    juce::Array<juce::var> devices;
    auto add = [&devices] (const juce::Array<juce::MidiDeviceInfo>& list, const char* direction) {
        for (const auto& d : list)
        {
            auto* o = new juce::DynamicObject();
            o->setProperty ("id", portIdOf (d));
            o->setProperty ("name", d.name);
            o->setProperty ("direction", direction);
            devices.add (juce::var (o));
        }
    };
    add (ports->availableInputs(), "in");
    add (ports->availableOutputs(), "out");
    return devices;
}

namespace
{
template <typename Open>
juce::StringArray idsOf (const std::vector<Open>& open)
{
    juce::StringArray ids;
    for (const auto& o : open)
        ids.add (o.id);
    return ids;
}
} // namespace

juce::StringArray MidiServices::openInputIds()
{
    std::lock_guard<Mutex> guard (portLock);
    return idsOf (openInputs);
}

juce::StringArray MidiServices::openOutputIds()
{
    std::lock_guard<Mutex> guard (portLock);
    return idsOf (openOutputs);
}

//==============================================================================
namespace
{
// Controller 74 on channel 1 gives "cc:1:74". Other messages than controllers and note-ons give an
// empty key, which the caller does not store; a note-on with velocity 0 counts as a release and is
// among them.
juce::String learnKeyOf (const juce::MidiMessage& m)
{
    if (m.isController())
        return "cc:" + juce::String (m.getChannel()) + ":" + juce::String (m.getControllerNumber());
    if (m.isNoteOn())
        return "note:" + juce::String (m.getChannel()) + ":" + juce::String (m.getNoteNumber());
    return {};
}

bool isTrackMessage (const juce::MidiMessage& m, bool mpe)
{
    // Notes and CC 123 pass for any track port; aftertouch, channel pressure and pitch wheel only
    // when the port is marked MPE.
    if (m.isNoteOnOrOff() || (m.isController() && m.getControllerNumber() == 123))
        return true;
    return mpe && (m.isAftertouch() || m.isChannelPressure() || m.isPitchWheel());
}
} // namespace

bool MidiServices::isSurfaceInput (const juce::String& portId)
{
    std::lock_guard<Mutex> guard (portLock);
    return std::any_of (surfaces.begin(), surfaces.end(),
                        [&] (const SurfaceSlot& s) { return s.surface != "none" && s.input == portId; });
}

void MidiServices::handleIncomingMidiMessage (const juce::String& portId, const juce::MidiMessage& message)
{
    // Learning only listens: the message still goes on to its usual handlers. A later key replaces
    // an earlier one that has not been consumed yet.
    if (learnArmed.load (std::memory_order_acquire))
    {
        const auto key = learnKeyOf (message);
        if (key.isNotEmpty())
        {
            std::lock_guard<Mutex> guard (learnLock);
            learnedSource = key;
        }
    }

    if (message.isMidiClock())
    {
        // Uses the message's own time when it has one and the current monotonic time otherwise.
        // Clocks come 24 times per beat and return before portLock is taken.
        const double stamp = message.getTimeStamp();
        follower.handleTimingClock (stamp > 0.0 ? stamp : orvantix::platform::monotonicSeconds());
        return;
    }
    if (message.isSongPositionPointer() || message.isMidiStart() || message.isMidiContinue() || message.isMidiStop())
        return;

    bool surface = false;
    bool hasEntry = false;
    PortFlags entry;
    {
        // The entry is copied so that the handlers run with the lock free, while applyPrefs may
        // already be replacing the list. The first entry with the id counts.
        std::lock_guard<Mutex> guard (portLock);
        surface = isSurfaceInput (portId);
        for (const auto& e : inputEntries)
            if (e.id == portId)
            {
                entry = e;
                hasEntry = true;
                break;
            }
    }

    // Either flag, track or MPE, is enough. A surface input without a port entry feeds no track.
    const bool toTrack = hasEntry && (entry.track || entry.mpe) && isTrackMessage (message, entry.mpe);
    if (surface)
    {
        // A surface input goes to the remote handler whatever its remote flag says, but it skips
        // handleTransportController.
        handleSurfaceMessage (portId, message);
        if (toTrack)
            handleTrackMessage (portId, message);
        handleRemoteMessage (message);
    }
    else if (hasEntry)
    {
        if (entry.track || entry.remote)
            handleTransportController (message);
        if (toTrack)
            handleTrackMessage (portId, message);
        if (entry.remote)
            handleRemoteMessage (message);
    }
}

void MidiServices::handleTransportController (const juce::MidiMessage& m)
{
    static const char* const kinds[8] = { "transportCycle", "transportRewind", "transportForward", "transportMetronome",
                                          "transportStop", "transportPlay", "transportRecord", "transportTap" };
    if (! m.isController())
        return;
    const int controller = m.getControllerNumber();
    // Controllers 16 to 23 pick the kinds in order: CC 21 with value 127 gives index 5,
    // transportPlay. Values below 64 are ignored, so a button that sends 127 and then 0 triggers
    // once.
    if (controller < 16 || controller > 23 || m.getControllerValue() < 64)
        return;
    RemoteEvent e;
    e.kind = kinds[controller - 16];
    e.value01 = 1.0f;
    pushRemote (e);
}

//==============================================================================
void MidiServices::pushRemote (const RemoteEvent& event)
{
    const uint32_t w = remoteWrite.load (std::memory_order_relaxed);
    const uint32_t next = (w + 1) % (uint32_t) remoteRingSlots;
    // One slot always stays empty, since equal indices mean an empty ring. When the ring is full
    // the new event is dropped and the waiting ones are kept.
    if (next == remoteRead.load (std::memory_order_acquire))
        return;
    remoteRing[w] = event;
    // Published after the slot is written: the release pairs with the consumer's acquire, so it
    // sees the complete event. This relies on a single producer thread.
    remoteWrite.store (next, std::memory_order_release);
}

juce::var MidiServices::takeRemoteEvents()
{
    juce::Array<juce::var> events;
    // Read once, so events pushed during the loop wait for the next call, as do those beyond
    // remoteEventsPerStatus.
    const uint32_t w = remoteWrite.load (std::memory_order_acquire);
    uint32_t r = remoteRead.load (std::memory_order_relaxed);
    while (r != w && events.size() < remoteEventsPerStatus)
    {
        const auto& e = remoteRing[r];
        auto* o = new juce::DynamicObject();
        o->setProperty ("kind", e.kind);
        o->setProperty ("trackId", e.trackId);
        o->setProperty ("instanceId", e.instanceId);
        o->setProperty ("paramId", e.paramId);
        o->setProperty ("value01", (double) e.value01);
        events.add (juce::var (o));
        r = (r + 1) % (uint32_t) remoteRingSlots;
    }
    // The slots are handed back only after they have been read; any earlier, pushRemote could
    // overwrite one still in use.
    remoteRead.store (r, std::memory_order_release);
    return events;
}

// Reads and clears under one lock, so a key learned in between cannot be wiped unseen. Empty when
// no source was learned since the last call.
juce::String MidiServices::consumeLearnedSource()
{
    std::lock_guard<Mutex> guard (learnLock);
    auto source = learnedSource;
    learnedSource.clear();
    return source;
}

// Unlike consumeLearnedSource this leaves the source in place, so polling the status does not use
// it up.
juce::String MidiServices::learnedSourceNow()
{
    std::lock_guard<Mutex> guard (learnLock);
    return learnedSource;
}

juce::var MidiServices::statusVar()
{
    auto* o = new juce::DynamicObject();
    juce::var status (o);
    o->setProperty ("tempoFollowerEnabled", follower.enabled());
    o->setProperty ("tempoFollowerRunning", follower.running());
    o->setProperty ("tempoFollowerActivity", (double) follower.activity());
    o->setProperty ("followedBpm", follower.followedTempo());
    o->setProperty ("learnArmed", learnArmed.load (std::memory_order_acquire));
    o->setProperty ("learnedSource", learnedSourceNow());
    // Taking the events removes them from the ring, so each appears in one status reply only, and
    // a second caller of statusVar would miss those the first one got.
    o->setProperty ("remoteEvents", takeRemoteEvents());
    return status;
}
