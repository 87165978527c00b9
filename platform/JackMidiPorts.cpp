// Message thread: the client, listing, opening and closing. JACK process thread: process() only.
#include "platform/JackMidiPorts.h"

#include "platform/Fnv1a.h"
#include "platform/JackWhenRunningDeviceType.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace orvantix::platform
{

namespace
{
jack_client_t* asClient (void* p) { return static_cast<jack_client_t*> (p); }
jack_port_t* asPort (void* p) { return static_cast<jack_port_t*> (p); }

constexpr int maxListedIdBytes = 63;
} // namespace

//==============================================================================
class JackMidiPorts::Input final : public MidiInputPort
{
public:
    // The serial tells this opening of the slot from later ones. The destructor calls back into
    // the owner, so the object must be destroyed before its JackMidiPorts.
    Input (JackMidiPorts& o, int s, uint64_t ser) : owner (o), slot (s), serial (ser) {}
    ~Input() override { owner.releaseSlot (true, slot, serial); }
    // Only a flag changes: the port stays registered and connected, and process() reads the flag
    // in each cycle.
    void start() override { owner.inputs[(size_t) slot].started.store (true, std::memory_order_release); }
    void stop() override { owner.inputs[(size_t) slot].started.store (false, std::memory_order_release); }
    bool isAlive() const override { return owner.ownsSlot (true, slot, serial); }

private:
    JackMidiPorts& owner;
    int slot;
    uint64_t serial;
};

class JackMidiPorts::Output final : public MidiOutputPort
{
public:
    Output (JackMidiPorts& o, int s, uint64_t ser) : owner (o), slot (s), serial (ser) {}
    ~Output() override { owner.releaseSlot (false, slot, serial); }
    bool isAlive() const override { return owner.ownsSlot (false, slot, serial); }

    // Only queues the message; process() later writes it at frame 0 of a cycle. The zeros pushed
    // with it are a token and a time that the output side never reads. An empty message is
    // refused, since process() takes a size of 0 from the ring to mean that nothing is queued.
    bool send (const uint8_t* bytes, int size) noexcept override
    {
        return size > 0 && owner.outputs[(size_t) slot].ring.push (0, 0.0, bytes, (uint32_t) size);
    }

private:
    JackMidiPorts& owner;
    int slot;
    uint64_t serial;
};

//==============================================================================
JackMidiPorts::JackMidiPorts (MidiInputFeed& f) : feed (f), processScratch (std::make_unique<MidiEventRing::Record>()) {}

JackMidiPorts::~JackMidiPorts()
{
    std::lock_guard<std::mutex> guard (backendLock);
    closeClientLocked();
}

juce::String JackMidiPorts::listedId (const juce::String& fullName)
{
    // The limit counts UTF-8 bytes, not characters: a name of 63 bytes is its own id, one of 64 is
    // hashed.
    if (fullName.getNumBytesAsUTF8() <= (size_t) maxListedIdBytes)
        return fullName;
    const uint32_t hash = fnv1a32 (fullName.toRawUTF8());
    // Widening the unsigned hash keeps it non-negative, so it has at most eight digits; 0xab12
    // gives "jack:0000ab12".
    return "jack:" + juce::String::toHexString ((juce::int64) hash).paddedLeft ('0', 8);
}

void* JackMidiPorts::ensureClientLocked()
{
    if (client.load() != nullptr && ! serverGone.load (std::memory_order_acquire))
        return client.load();
    // Also reached after a shutdown: the dead client is closed and its slots are freed before a
    // new one is tried.
    closeClientLocked();
    if (! JackWhenRunningDeviceType::serverIsRunning())
        return nullptr;

    jack_status_t status {};
    auto* c = jack_client_open ("orvantix-midi", JackNoStartServer, &status);
    if (c == nullptr)
        return nullptr;
    // Cleared before the shutdown callback is installed, so that a shutdown reported by the new
    // client is not overwritten.
    serverGone.store (false, std::memory_order_release);
    anchored = false;   // no process thread runs for this client yet
    jack_set_process_callback (c, &JackMidiPorts::processEntry, this);
    jack_on_shutdown (c, &JackMidiPorts::shutdownEntry, this);
    if (jack_activate (c) != 0)
    {
        jack_client_close (c);
        return nullptr;
    }
    ++generation;
    // Cycles may already run between activation and this store; they find no client and only count
    // themselves.
    client.store (c, std::memory_order_release);
    return c;
}

void JackMidiPorts::closeClientLocked()
{
    // Taken away first, so that a cycle starting from here on finds no client and leaves the ports
    // alone.
    auto* c = asClient (client.exchange (nullptr));
    // The ports die with the client; a port object still open finds its slot taken from it.
    for (auto& s : inputs)
    {
        s.port.store (nullptr, std::memory_order_release);
        s.started.store (false, std::memory_order_release);
        s.serial = 0;
    }
    for (auto& s : outputs)
    {
        s.port.store (nullptr, std::memory_order_release);
        s.serial = 0;
    }
    if (c != nullptr)
    {
        // Ends the process callbacks before the client they use is closed.
        jack_deactivate (c);
        jack_client_close (c);
    }
}

juce::Array<juce::MidiDeviceInfo> JackMidiPorts::listLocked (bool peerOutputs)
{
    juce::Array<juce::MidiDeviceInfo> devices;
    auto* c = asClient (ensureClientLocked());
    if (c == nullptr)
        return devices;
    // JACK may have given the client another name if ours was taken, so the real one is asked for.
    // The colon keeps a peer whose name merely begins with ours in the list.
    const juce::String ours = juce::String::fromUTF8 (jack_get_client_name (c)) + ":";
    const char** names = jack_get_ports (c, nullptr, JACK_DEFAULT_MIDI_TYPE, peerOutputs ? JackPortIsOutput : JackPortIsInput);
    if (names == nullptr)
        return devices;
    for (int i = 0; names[i] != nullptr; ++i)
    {
        const auto full = juce::String::fromUTF8 (names[i]);
        if (! full.startsWith (ours))
            devices.add (juce::MidiDeviceInfo (full, listedId (full)));
    }
    jack_free (names);
    return devices;
}

juce::Array<juce::MidiDeviceInfo> JackMidiPorts::availableInputs()
{
    std::lock_guard<std::mutex> guard (backendLock);
    return listLocked (true);
}

juce::Array<juce::MidiDeviceInfo> JackMidiPorts::availableOutputs()
{
    std::lock_guard<std::mutex> guard (backendLock);
    return listLocked (false);
}

// A hashed id cannot be turned back into a name, so the ports are listed afresh and compared. The
// result is empty when the peer has gone.
juce::String JackMidiPorts::resolveLocked (const juce::String& identifier, bool peerOutputs)
{
    for (const auto& d : listLocked (peerOutputs))
        if (d.identifier == identifier)
            return d.name;
    return {};
}

void JackMidiPorts::waitForCycleLocked()
{
    // Two cycle ends after the slot was cleared: the process thread no longer uses the port.
    const uint64_t start = cycles.load (std::memory_order_acquire);
    // The deadline keeps a stalled server from blocking the message thread. Two periods of 1024
    // frames at 48 kHz take about 43 ms, well within it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (250);
    while (cycles.load (std::memory_order_acquire) < start + 2 && ! serverGone.load (std::memory_order_acquire)
           && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
}

JackMidiPorts::PortSlot& JackMidiPorts::slotAt (bool input, int index)
{
    return input ? static_cast<PortSlot&> (inputs[(size_t) index]) : static_cast<PortSlot&> (outputs[(size_t) index]);
}

int JackMidiPorts::openSlotLocked (bool input, const juce::String& identifier, void*& registered)
{
    // Our inputs take the peers' output ports, our outputs their input ports.
    const auto peer = resolveLocked (identifier, input);
    // Read only after resolveLocked(), whose listing may have closed the old client and opened
    // another.
    auto* c = asClient (client.load());
    if (peer.isEmpty() || c == nullptr)
        return -1;
    for (int i = 0; i < maxPorts; ++i)
    {
        auto& slot = slotAt (input, i);
        if (slot.serial != 0)
            continue;
        const auto shortName = (input ? "in_" : "out_") + juce::String (i + 1);
        auto* port = jack_port_register (c, shortName.toRawUTF8(), JACK_DEFAULT_MIDI_TYPE, input ? JackPortIsInput : JackPortIsOutput, 0);
        if (port == nullptr)
            return -1;
        const char* ours = jack_port_name (port);
        // JACK wants the source port first and the destination second, hence the swap. On failure
        // our port can be unregistered without waiting for a cycle, as it was never published to
        // the process thread.
        if (jack_connect (c, input ? peer.toRawUTF8() : ours, input ? ours : peer.toRawUTF8()) != 0)
        {
            jack_port_unregister (c, port);
            return -1;
        }
        // Marks the slot as taken. The port is handed back unpublished, so that the caller can
        // prepare the rest of the slot first.
        slot.serial = nextSerial++;
        registered = port;
        return i;
    }
    return -1;
}

std::unique_ptr<MidiInputPort> JackMidiPorts::openInput (const juce::String& identifier, uint32_t portToken)
{
    std::lock_guard<std::mutex> guard (backendLock);
    void* port = nullptr;
    const int index = openSlotLocked (true, identifier, port);
    if (index < 0)
        return nullptr;
    auto& slot = inputs[(size_t) index];
    // The token is a plain field that process() reads once it sees the port, so it must be written
    // before the port's release store.
    slot.token = portToken;
    slot.started.store (false, std::memory_order_release);
    slot.port.store (port, std::memory_order_release);
    return std::make_unique<Input> (*this, index, slot.serial);
}

std::unique_ptr<MidiOutputPort> JackMidiPorts::openOutput (const juce::String& identifier)
{
    std::lock_guard<std::mutex> guard (backendLock);
    void* port = nullptr;
    const int index = openSlotLocked (false, identifier, port);
    if (index < 0)
        return nullptr;
    auto& slot = outputs[(size_t) index];
    // Discards what an earlier owner left queued. It has to precede the port's store, after which
    // process() may pop from the ring.
    slot.ring.reset();
    slot.port.store (port, std::memory_order_release);
    return std::make_unique<Output> (*this, index, slot.serial);
}

bool JackMidiPorts::ownsSlot (bool input, int index, uint64_t serial)
{
    std::lock_guard<std::mutex> guard (backendLock);
    // Serials count up from 1 and a closed client's slots are set to 0, so an old port object
    // never matches a reused slot.
    return slotAt (input, index).serial == serial && ! serverGone.load (std::memory_order_acquire);
}

void JackMidiPorts::releaseSlot (bool input, int index, uint64_t serial)
{
    std::lock_guard<std::mutex> guard (backendLock);
    auto& slot = slotAt (input, index);
    // For example, a port opened with serial 5 outlives a server restart and its slot now carries
    // serial 9: the new owner's port must stay.
    if (slot.serial != serial)
        return;   // the client it belonged to is gone
    // The order matters: hide the port from new cycles, wait out the one that may still hold it,
    // and only then unregister it.
    auto* port = asPort (slot.port.exchange (nullptr, std::memory_order_acq_rel));
    if (input)
        inputs[(size_t) index].started.store (false, std::memory_order_release);
    waitForCycleLocked();
    if (auto* c = asClient (client.load()); c != nullptr && port != nullptr && ! serverGone.load())
        jack_port_unregister (c, port);
    slot.serial = 0;
}

//==============================================================================
__attribute__ ((noinline)) void JackMidiPorts::copyPortBufferBytes (void* dest, const void* source, size_t count) noexcept
{
    std::memcpy (dest, source, count);
}

int JackMidiPorts::processEntry (uint32_t frames, void* self)
{
    static_cast<JackMidiPorts*> (self)->process (frames);
    return 0;
}

void JackMidiPorts::shutdownEntry (void* self)
{
    // Runs on a thread of JACK's, so it only raises the flag; the message thread closes the client
    // at its next listing or opening.
    static_cast<JackMidiPorts*> (self)->serverGone.store (true, std::memory_order_release);
}

void JackMidiPorts::process (uint32_t frames) noexcept
{
    auto* c = asClient (client.load (std::memory_order_acquire));
    if (c != nullptr)
    {
        // Event times: frames counted on the sample clock from an anchor on the monotonic clock, so
        // that events keep their spacing in frames (a timing clock every 857.142857 frames is
        // 140 BPM at 48 kHz, however late a period ran). The anchor is drawn slowly (at most 200 ppm)
        // towards JACK's own estimate of the period's time, which follows a device clock's drift,
        // and moved at once only when the two part by more than 0.25 s (a stalled server), so
        // that no gap between two events is ever stretched by more than that.
        const jack_nframes_t cycleStart = jack_last_frame_time (c);
        const double rate = (double) jack_get_sample_rate (c);
        // The period's start on the monotonic clock: now, less the time since that start by JACK's
        // microsecond clock. If JACK reads 5000300 and the start was at 5000000, 0.0003 s is taken
        // off.
        const double cycleTime = monotonicSeconds() - ((double) jack_get_time() - (double) jack_frames_to_time (c, cycleStart)) * 1.0e-6;
        // Unsigned subtraction survives the wrap of the 32-bit frame counter: from an anchor at
        // 4294967040 to a start at 256 are 512 frames.
        const double predicted = anchored ? anchorSeconds + (double) (uint32_t) (cycleStart - anchorFrame) / anchorRate : 0.0;
        // A changed sample rate needs a new anchor too, since frames counted from the old one
        // would be divided by the wrong rate. With a rate of 0 no anchor is set and events get the
        // period's time.
        if (! anchored || ! (rate > 0.0) || rate != anchorRate || std::abs (cycleTime - predicted) > 0.25)
        {
            anchored = rate > 0.0;
            anchorRate = rate;
            anchorFrame = cycleStart;
            anchorSeconds = cycleTime;
        }
        else
        {
            // For 256 frames at 48 kHz the limit is about 1.07 microseconds per period. An error
            // of 50 microseconds is corrected by 0.5, one of 1 ms by the limit instead of 10.
            const double maxSlew = frames / rate * 2.0e-4;
            anchorSeconds += juce::jlimit (-maxSlew, maxSlew, (cycleTime - predicted) * 0.01);
        }

        for (auto& slot : inputs)
        {
            auto* port = asPort (slot.port.load (std::memory_order_acquire));
            if (port == nullptr)
                continue;
            void* buffer = jack_port_get_buffer (port, frames);
            if (buffer == nullptr || ! slot.started.load (std::memory_order_acquire))
                continue;
            const uint32_t count = jack_midi_get_event_count (buffer);
            for (uint32_t i = 0; i < count; ++i)
            {
                jack_midi_event_t event {};
                if (jack_midi_event_get (&event, buffer, i) != 0 || event.size == 0)
                    continue;
                // event.time is the offset in frames within this period. With the period 48000
                // frames after the anchor, offset 24 at 48 kHz gives the anchor plus 1.0005 s.
                const double when = anchored ? anchorSeconds + (double) (uint32_t) (cycleStart + event.time - anchorFrame) / anchorRate
                                             : cycleTime;
                // A message larger than a record (a long sysex) is dropped whole and counted by the
                // feed: cut short it would reach the services as a different, unterminated message.
                if (event.size > MidiEventRing::maxEventBytes)
                {
                    feed.push (slot.token, when, nullptr, (uint32_t) std::min<size_t> (event.size, UINT32_MAX));
                    continue;
                }
                // The scratch record is allocated once in the constructor and shared by both
                // loops, which run one after the other on the process thread. The size check above
                // bounds the copy.
                copyPortBufferBytes (processScratch->bytes, event.buffer, event.size);
                feed.push (slot.token, when, processScratch->bytes, (uint32_t) event.size);
            }
        }

        for (auto& slot : outputs)
        {
            auto* port = asPort (slot.port.load (std::memory_order_acquire));
            if (port == nullptr)
                continue;
            void* buffer = jack_port_get_buffer (port, frames);
            if (buffer == nullptr)
                continue;
            // JACK does not empty an output buffer between cycles, so this must happen in every
            // cycle, even with nothing to send.
            jack_midi_clear_buffer (buffer);
            // What does not fit this cycle stays queued for the next.
            while (const uint32_t size = slot.ring.peekSize())
            {
                auto* dest = jack_midi_event_reserve (buffer, 0, size);
                if (dest == nullptr)
                {
                    // The space JACK reports shrinks as events are stored, so a message is judged
                    // too large only against an empty buffer. Otherwise it would be lost merely
                    // for coming late in a full cycle.
                    if (size > jack_midi_max_event_size (buffer) && jack_midi_get_event_count (buffer) == 0)
                        slot.ring.pop (*processScratch);   // can never fit: dropped
                    break;
                }
                // Popped only once its space is reserved, so a message that found no room keeps
                // its place in the queue.
                slot.ring.pop (*processScratch);
                copyPortBufferBytes (dest, processScratch->bytes, size);
            }
        }
    }
    // Counted even without a client or ports, since waitForCycleLocked() relies on the count going
    // up with every callback. The release pairs with its acquire.
    cycles.fetch_add (1, std::memory_order_release);
}

} // namespace orvantix::platform
