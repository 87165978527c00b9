// Test thread (opening, connecting, reading) and the recorder's JACK process thread.
#include "JackAudioRecorder.h"

#include "WaitFor.h"

#include <jack/jack.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvantix::test
{

namespace
{
jack_client_t* asClient (void* p) { return static_cast<jack_client_t*> (p); }
jack_port_t* asPort (void* p) { return static_cast<jack_port_t*> (p); }
} // namespace

// At least one channel, so that after open() process() can ask room.front() for the capacity.
JackAudioRecorder::JackAudioRecorder (juce::String name, int channels)
    : clientName (std::move (name)), numChannels (juce::jmax (1, channels))
{
}

JackAudioRecorder::~JackAudioRecorder() { close(); }

bool JackAudioRecorder::open (const juce::String& serverName, double seconds)
{
    // A server that has just come up, on a loaded machine, can refuse a client for a while.
    jack_client_t* c = nullptr;
    waitFor ([&] {
        jack_status_t status {};
        // JackNoStartServer makes a missing server a failure instead of launching one, and
        // JackUseExactName refuses a taken name instead of altering it. JackServerName makes the
        // call read the last argument.
        c = jack_client_open (clientName.toRawUTF8(), (jack_options_t) (JackNoStartServer | JackServerName | JackUseExactName),
                              &status, serverName.toRawUTF8());
        return c != nullptr;
    }, 20000);
    if (c == nullptr)
        return false;
    client = c;
    const auto frames = (size_t) std::max (1.0, seconds * jack_get_sample_rate (c));
    // All sample memory is set aside before activation, because the process thread must not
    // allocate. Two seconds at 48000 Hz make 96000 frames per channel.
    room.assign ((size_t) numChannels, std::vector<float> (frames, 0.0f));
    for (int ch = 0; ch < numChannels; ++ch)
        ports.push_back (jack_port_register (c, ("in_" + juce::String (ch + 1)).toRawUTF8(), JACK_DEFAULT_AUDIO_TYPE,
                                             JackPortIsInput, 0));
    // Callbacks have to be in place before jack_activate, after which process() may run at any
    // moment.
    jack_set_process_callback (c, &JackAudioRecorder::processEntry, this);
    jack_set_xrun_callback (c, &JackAudioRecorder::xrunEntry, this);
    if (std::find (ports.begin(), ports.end(), nullptr) != ports.end() || jack_activate (c) != 0)
    {
        close();
        return false;
    }
    return true;
}

void JackAudioRecorder::close()
{
    if (auto* c = asClient (client))
    {
        // Deactivating first ends the callbacks before the ports they use are cleared. `room` is
        // kept, so channel() still works after a close.
        jack_deactivate (c);
        jack_client_close (c);
    }
    client = nullptr;
    ports.clear();
}

bool JackAudioRecorder::connectInput (int channel, const juce::String& sourcePort)
{
    if (client == nullptr || channel < 0 || channel >= numChannels)
        return false;
    const int rc = jack_connect (asClient (client), sourcePort.toRawUTF8(), inputPortName (channel).toRawUTF8());
    // EEXIST means the two ports were connected already, which is what the caller wants.
    return rc == 0 || rc == EEXIST;
}

bool JackAudioRecorder::inputConnected (int channel) const
{
    return client != nullptr && channel >= 0 && channel < numChannels
           && jack_port_connected (asPort (ports[(size_t) channel])) > 0;
}

void JackAudioRecorder::start()
{
    running.store (false);
    recorded.store (0);
    // Pairs with the acquire in process(): a callback that sees this store also sees the count at
    // 0.
    running.store (true, std::memory_order_release);
}

void JackAudioRecorder::stop() { running.store (false, std::memory_order_release); }

bool JackAudioRecorder::waitForFrames (int64_t frames, int timeoutMs)
{
    // A count beyond the room made in open() is never reached, so such a wait runs to its
    // time-out.
    return waitFor ([&] { return framesRecorded() >= frames; }, timeoutMs);
}

std::vector<float> JackAudioRecorder::channel (int index) const
{
    if (index < 0 || index >= (int) room.size())
        return {};
    const auto n = (size_t) framesRecorded();
    // Copies only the recorded part; the rest of the room may hold silence or an earlier take.
    return std::vector<float> (room[(size_t) index].begin(), room[(size_t) index].begin() + (std::ptrdiff_t) n);
}

int JackAudioRecorder::sampleRate() const { return client != nullptr ? (int) jack_get_sample_rate (asClient (client)) : 0; }
int JackAudioRecorder::bufferSize() const { return client != nullptr ? (int) jack_get_buffer_size (asClient (client)) : 0; }

int JackAudioRecorder::processEntry (uint32_t frames, void* self)
{
    static_cast<JackAudioRecorder*> (self)->process (frames);
    // JACK takes a non-zero return as a failure of the client, so this is 0 even when nothing was
    // recorded.
    return 0;
}

int JackAudioRecorder::xrunEntry (void* self)
{
    static_cast<JackAudioRecorder*> (self)->xrunCount.fetch_add (1);
    return 0;
}

void JackAudioRecorder::process (uint32_t frames)
{
    if (! running.load (std::memory_order_acquire))
        return;
    const int64_t at = recorded.load (std::memory_order_relaxed);
    const int64_t capacity = (int64_t) room.front().size();
    // Recording ends at the end of the room and does not wrap: with 96000 frames of room and 95900
    // used, a block of 256 adds 100 and later blocks add none.
    const auto n = (uint32_t) std::min<int64_t> (frames, capacity - at);
    if (n == 0)
        return;
    for (int ch = 0; ch < numChannels; ++ch)
        if (auto* in = static_cast<const float*> (jack_port_get_buffer (asPort (ports[(size_t) ch]), frames)))
            std::memcpy (room[(size_t) ch].data() + at, in, n * sizeof (float));
    // Published after the copies, with release order, so a reader that acquires the new count
    // finds the samples below it written.
    recorded.store (at + n, std::memory_order_release);
}

} // namespace orvantix::test
