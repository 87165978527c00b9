#pragma once
// The MIDI port layer of this platform: lists MIDI devices, opens inputs and outputs, and runs the
// one MIDI input thread. Listing and opening run on the message thread; what each function may be
// called from is stated beside it.

#include "platform/MidiEventRing.h"
#include <JuceHeader.h>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore.h>
#include <thread>
#include <vector>

namespace orvantix::platform
{

// Monotonic seconds on the clock the engine's watchdog reads (CLOCK_MONOTONIC, not wall time).
// Any thread, real-time included.
inline double monotonicSeconds() noexcept { return juce::Time::getMillisecondCounterHiRes() * 0.001; }

// Receives every incoming MIDI message of every open input, always on the MIDI input thread, one
// message at a time. The message's time stamp is when it arrived, in monotonicSeconds().
class MidiInputSink
{
public:
    virtual ~MidiInputSink() = default;
    virtual void handleIncomingMidiMessage (const juce::String& portId, const juce::MidiMessage& message) = 0;
};

// Where a backend writes the events its ports receive. Exactly one thread of the backend pushes
// into a feed (the JACK process thread, the ALSA thread, a test's thread).
class MidiInputFeed
{
public:
    // Queues one event for the MIDI input thread and wakes it; false when the feed is full.
    // Real-time safe: no lock, no allocation.
    bool push (uint32_t portToken, double timeSeconds, const uint8_t* data, uint32_t size) noexcept;

    // Wakes the MIDI input thread without an event (for a backend's output pump). Real-time safe.
    void wake() noexcept;

private:
    friend class MidiPortSystem;
    explicit MidiInputFeed (class MidiPortSystem& o) : owner (o) {}
    MidiPortSystem& owner;
    MidiEventRing ring { 1u << 18 };
    std::atomic<uint64_t> pushed { 0 };
};

// An open input. Closing it (destroying it) stops delivery of its later events; events it queued
// before may still reach the sink. Message thread.
class MidiInputPort
{
public:
    virtual ~MidiInputPort() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    // False once the device went away (its server stopped); such a port is opened again.
    virtual bool isAlive() const { return true; }
};

// An open output. sendMessageNow never blocks, never allocates and makes no system call, so the
// audio thread may send; the message leaves through the backend's own thread. Callers serialise
// their sends (MidiServices sends only under its port lock): one sender at a time.
class MidiOutputPort
{
public:
    virtual ~MidiOutputPort() = default;
    // Queues one complete message; false when it could not be queued (full, empty or too large).
    virtual bool send (const uint8_t* bytes, int size) noexcept = 0;
    bool sendMessageNow (const juce::MidiMessage& message) noexcept { return send (message.getRawData(), message.getRawDataSize()); }
    // Message thread: false once the device went away.
    virtual bool isAlive() const { return true; }
};

// One way of reaching MIDI devices (JACK, the ALSA sequencer through JUCE, memory for tests).
// Every function runs on the message thread unless stated.
class MidiPortBackend
{
public:
    virtual ~MidiPortBackend() = default;
    virtual juce::Array<juce::MidiDeviceInfo> availableInputs() = 0;
    virtual juce::Array<juce::MidiDeviceInfo> availableOutputs() = 0;
    // Opens the input with this identifier; its events go into the backend's feed under `portToken`.
    virtual std::unique_ptr<MidiInputPort> openInput (const juce::String& identifier, uint32_t portToken) = 0;
    virtual std::unique_ptr<MidiOutputPort> openOutput (const juce::String& identifier) = 0;
    // Called on the MIDI input thread after each wake, for backends whose sends need a thread
    // other than the sender's (a system call per message).
    virtual void pumpOutputs() {}
};

// The backends of this process and the MIDI input thread ("orvantix-midi-in") that delivers every
// backend's events to the sink: the sink's single-producer rings see one thread whatever the
// backends are.
class MidiPortSystem
{
public:
    explicit MidiPortSystem (MidiInputSink& sink);
    // Closes the backends first (no more events come in), then ends the input thread.
    ~MidiPortSystem();

    // Adds a backend built around its feed; returns it. Before any port is opened.
    template <typename Backend, typename... Args>
    Backend& addBackend (Args&&... args)
    {
        jassert (! thread.joinable());
        feeds.push_back (std::unique_ptr<MidiInputFeed> (new MidiInputFeed (*this)));
        auto backend = std::make_unique<Backend> (*feeds.back(), std::forward<Args> (args)...);
        auto& ref = *backend;
        backends.push_back (std::move (backend));
        return ref;
    }

    // The platform's backends: JACK MIDI (used while a JACK server runs) and, where an ALSA
    // sequencer exists, JUCE's ALSA MIDI.
    void addPlatformBackends();

    // Every backend's devices, in backend order. Message thread.
    juce::Array<juce::MidiDeviceInfo> availableInputs();
    juce::Array<juce::MidiDeviceInfo> availableOutputs();

    // Opens the device with this identifier in the first backend that lists it; its messages
    // reach the sink under `portId`. Null when no backend opens it. Message thread.
    std::unique_ptr<MidiInputPort> openInput (const juce::String& identifier, const juce::String& portId);
    std::unique_ptr<MidiOutputPort> openOutput (const juce::String& identifier);

    // Events dropped because a feed was full.
    uint64_t droppedInputEvents() const noexcept;

    // Waits until the input thread has delivered everything queued before this call (tests and
    // shutdown). Not the MIDI input thread; false on time-out.
    bool waitUntilDelivered (int timeoutMs);

private:
    friend class MidiInputFeed;
    class RoutedInput;

    void wake() noexcept;
    void startThreadOnce();
    void run();
    bool deliverPending();
    void removeRoute (uint32_t token);

    MidiInputSink& sink;
    std::vector<std::unique_ptr<MidiInputFeed>> feeds;
    std::vector<std::unique_ptr<MidiPortBackend>> backends;

    std::mutex routesLock;                    // never held while the sink runs
    std::map<uint32_t, juce::String> routes;  // port token -> port id
    uint32_t nextToken = 1;

    sem_t wakeSemaphore;
    std::atomic<uint64_t> delivered { 0 };
    std::mutex deliveredLock;
    std::condition_variable deliveredChanged;
    std::atomic<bool> quit { false };
    std::thread thread;
    std::unique_ptr<MidiEventRing::Record> scratch;
};

} // namespace orvantix::platform
