// Test thread (scripting, reading the log) and the peer's JACK process thread.
#include "JackMidiPeer.h"

#include "WaitFor.h"
#include "platform/JackMidiPorts.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <algorithm>

namespace orvantix::test
{

namespace
{
jack_client_t* asClient (void* p) { return static_cast<jack_client_t*> (p); }
jack_port_t* asPort (void* p) { return static_cast<jack_port_t*> (p); }
} // namespace

JackMidiPeer::JackMidiPeer (juce::String name, juce::String out, juce::String in)
    : clientName (std::move (name)), outName (std::move (out)), inName (std::move (in))
{
}

JackMidiPeer::~JackMidiPeer() { close(); }

bool JackMidiPeer::open (const juce::String& serverName)
{
    // A server that has just come up, on a loaded machine, can refuse a client for a while.
    jack_client_t* c = nullptr;
    waitFor ([&] {
        jack_status_t status {};
        // JackUseExactName makes a name already taken fail the open instead of being altered,
        // since outputPortName() and inputPortName() are built from clientName.
        c = jack_client_open (clientName.toRawUTF8(), (jack_options_t) (JackNoStartServer | JackServerName | JackUseExactName),
                              &status, serverName.toRawUTF8());
        return c != nullptr;
    }, 20000);
    if (c == nullptr)
        return false;
    client = c;
    outPort = jack_port_register (c, outName.toRawUTF8(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    inPort = jack_port_register (c, inName.toRawUTF8(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    // The client, both ports and the callback are set before jack_activate, because from then on
    // process() reads them on the JACK thread.
    jack_set_process_callback (c, &JackMidiPeer::processEntry, this);
    if (outPort == nullptr || inPort == nullptr || jack_activate (c) != 0)
    {
        // Closing the client also gives back whichever of the two ports was registered.
        close();
        return false;
    }
    return true;
}

void JackMidiPeer::close()
{
    if (auto* c = asClient (client))
    {
        jack_deactivate (c);
        jack_client_close (c);
    }
    // With the null a second close() does nothing, so the destructor may follow an explicit
    // close().
    client = nullptr;
}

void JackMidiPeer::sendAt (uint64_t frame, std::vector<uint8_t> bytes)
{
    std::lock_guard<std::mutex> guard (queueLock);
    // The queue is not sorted by frame and process() looks only at its front. An event for frame
    // 1000 queued behind one for 5000 waits for the cycle that holds 5000 and then leaves at that
    // cycle's start.
    queued.push_back ({ frame, std::move (bytes) });
}

void JackMidiPeer::startClock (uint64_t startFrame, double periodFrames, int count)
{
    std::lock_guard<std::mutex> guard (queueLock);
    // A new call replaces a clock still running. The position stays a double so that the fraction
    // of the period is not lost.
    clockNext = (double) startFrame;
    clockPeriod = periodFrames;
    clockRemaining.store (count);
}

uint64_t JackMidiPeer::frameTime() const { return client != nullptr ? jack_frame_time (asClient (client)) : 0; }
int JackMidiPeer::sampleRate() const { return client != nullptr ? (int) jack_get_sample_rate (asClient (client)) : 0; }
int JackMidiPeer::bufferSize() const { return client != nullptr ? (int) jack_get_buffer_size (asClient (client)) : 0; }

int JackMidiPeer::processEntry (uint32_t frames, void* self)
{
    static_cast<JackMidiPeer*> (self)->process (frames);
    return 0;
}

void JackMidiPeer::process (uint32_t frames)
{
    auto* c = asClient (client);
    const uint64_t cycleStart = jack_last_frame_time (c);
    const uint64_t cycleEnd = cycleStart + frames;

    if (auto* in = jack_port_get_buffer (asPort (inPort), frames))
    {
        const uint32_t count = jack_midi_get_event_count (in);
        for (uint32_t i = 0; i < count; ++i)
        {
            jack_midi_event_t e {};
            // An event that is empty or larger than inScratch is skipped. The others are stored
            // with their absolute frame, the cycle's start plus the offset inside it.
            if (jack_midi_event_get (&e, in, i) == 0 && e.size > 0 && e.size <= sizeof (inScratch))
            {
                orvantix::platform::JackMidiPorts::copyPortBufferBytes (inScratch, e.buffer, e.size);
                incoming.push (0, (double) (cycleStart + e.time), inScratch, (uint32_t) e.size);
            }
        }
    }

    auto* out = jack_port_get_buffer (asPort (outPort), frames);
    if (out != nullptr)
    {
        jack_midi_clear_buffer (out);
        struct Due
        {
            uint32_t offset;
            const uint8_t* data;
            size_t size;
        };
        static const uint8_t clockByte = 0xF8;
        std::vector<Due> due;   // the tests' peer may allocate; the engine's code never does
        // Keeps the events taken off the queue alive until the end of the block, since `due` only
        // points into their bytes.
        std::vector<Event> taken;
        // The JACK thread must not wait for the test thread. If the lock is busy, nothing is sent
        // in this cycle, and what was due leaves at the start of a later one.
        if (queueLock.try_lock())
        {
            while (! queued.empty() && queued.front().frame < cycleEnd)
            {
                taken.push_back (std::move (queued.front()));
                queued.pop_front();
            }
            while (clockRemaining.load() > 0 && clockNext < (double) cycleEnd)
            {
                // Only the frame sent is cut to a whole number, never clockNext, so rounding does
                // not add up: from 1000 with a period of 857.142857 the clocks fall on 1000, 1857,
                // 2714 and 3571. In a cycle starting at 1792, the second has offset 65.
                const auto at = (uint64_t) clockNext;
                due.push_back ({ at > cycleStart ? (uint32_t) (at - cycleStart) : 0u, &clockByte, 1 });
                clockNext += clockPeriod;
                clockRemaining.fetch_sub (1);
            }
            queueLock.unlock();
        }
        for (const auto& e : taken)
            due.push_back ({ e.frame > cycleStart ? (uint32_t) (e.frame - cycleStart) : 0u, e.bytes.data(), e.bytes.size() });
        // JACK takes MIDI events only in order of time. The stable sort keeps queue order at equal
        // offsets, and a clock goes before a queued event there because clocks were added first.
        std::stable_sort (due.begin(), due.end(), [] (const Due& a, const Due& b) { return a.offset < b.offset; });
        for (const auto& d : due)
            jack_midi_event_write (out, d.offset, d.data, d.size);
    }

    if (onCycle)
        onCycle (cycleStart, frames);
}

std::vector<JackMidiPeer::Event> JackMidiPeer::received()
{
    std::lock_guard<std::mutex> guard (receivedLock);
    orvantix::platform::MidiEventRing::Record r;
    // Moves what the JACK thread left in the ring to the log. The lock keeps it to one reader at a
    // time, and the caller gets a copy of the whole log.
    while (incoming.pop (r))
        log.push_back ({ (uint64_t) r.time, std::vector<uint8_t> (r.bytes, r.bytes + r.size) });
    return log;
}

void JackMidiPeer::clearReceived()
{
    // Empties the ring into the log first, or events already waiting there would show up after the
    // clear. It must come before the guard, as received() takes the same non-recursive mutex.
    received();
    std::lock_guard<std::mutex> guard (receivedLock);
    log.clear();
}

bool JackMidiPeer::waitUntil (const std::function<bool (const std::vector<Event>&)>& ready, int timeoutMs)
{
    return waitFor ([&] { return ready (received()); }, timeoutMs);
}

bool JackMidiPeer::sendUntil (const std::vector<uint8_t>& bytes, const std::function<bool()>& arrived, int timeoutMs)
{
    return waitFor ([&] {
        send (bytes);
        // The inner wait is also the pause between two sends. The bytes can therefore arrive more
        // than once, which a test has to allow for.
        return waitFor (arrived, 50);
    }, timeoutMs);
}

bool JackMidiPeer::isConnectedTo (bool input, const juce::String& otherPort) const
{
    auto* port = asPort (input ? inPort : outPort);
    // close() resets only `client`, so this test also keeps a port pointer of a closed client from
    // being used.
    if (client == nullptr || port == nullptr)
        return false;
    bool found = false;
    if (const char** names = jack_port_get_connections (port))
    {
        // JACK ends the array with a null pointer, returns null when there is no connection, and
        // leaves the array to be freed with jack_free.
        for (int i = 0; names[i] != nullptr; ++i)
            found = found || otherPort == juce::String::fromUTF8 (names[i]);
        jack_free (names);
    }
    return found;
}

} // namespace orvantix::test
