// Message thread (listing, opening), the MIDI input thread (delivery) and backend threads (feeds).
#include "platform/MidiPortSystem.h"
#include "platform/MidiBytes.h"

#include "platform/JackMidiPorts.h"
#include "platform/JuceMidiPorts.h"

#include <cerrno>
#include <ctime>

namespace orvantix::platform
{

// Carries MIDI input from several backends to one sink on a single thread, and gives queued output
// a thread to leave on. Opening a port starts that thread and, for an input, links a token to the
// caller's port id. Backends push events under the token into their feeds, and each push posts the
// semaphore; run then drains the feeds, looks up the id, calls the sink and lets the backends pump
// their outputs. Backends must be added before the first port is opened.
bool MidiInputFeed::push (uint32_t portToken, double timeSeconds, const uint8_t* data, uint32_t size) noexcept
{
    const bool queued = ring.push (portToken, timeSeconds, data, size);
    // Counts queued events only, since waitUntilDelivered compares this sum with what the input
    // thread took out.
    if (queued)
        pushed.fetch_add (1, std::memory_order_release);
    owner.wake();
    return queued;
}

void MidiInputFeed::wake() noexcept { owner.wake(); }

// An open input whose route to the sink ends when it is closed.
class MidiPortSystem::RoutedInput final : public MidiInputPort
{
public:
    RoutedInput (MidiPortSystem& o, uint32_t t, std::unique_ptr<MidiInputPort> p) : owner (o), token (t), port (std::move (p)) {}
    ~RoutedInput() override
    {
        // The port ends before its route; events still in the feed after that find no route and
        // are discarded.
        port->stop();
        port.reset();
        owner.removeRoute (token);
    }
    void start() override { port->start(); }
    void stop() override { port->stop(); }
    bool isAlive() const override { return port->isAlive(); }

private:
    MidiPortSystem& owner;
    uint32_t token;
    std::unique_ptr<MidiInputPort> port;
};

MidiPortSystem::MidiPortSystem (MidiInputSink& s) : sink (s), scratch (std::make_unique<MidiEventRing::Record>())
{
    sem_init (&wakeSemaphore, 0, 0);
}

MidiPortSystem::~MidiPortSystem()
{
    // The input thread ends first, so the sink is never called again; a backend that still
    // pushes meanwhile only writes into a feed that outlives it.
    quit.store (true, std::memory_order_release);
    sem_post (&wakeSemaphore);
    if (thread.joinable())
        thread.join();
    // Goes before the semaphore, because a backend's push still posts to it.
    backends.clear();
    sem_destroy (&wakeSemaphore);
}

// run walks feeds and backends without a lock, so neither list may change while the thread exists.
void MidiPortSystem::startThreadOnce()
{
    // Started with the first open port, once every backend is in place.
    if (! thread.joinable())
        thread = std::thread ([this] { run(); });
}

void MidiPortSystem::addPlatformBackends()
{
    addBackend<JackMidiPorts>();
    if (JuceMidiPorts::alsaSequencerExists())
        addBackend<JuceMidiPorts>();
}

void MidiPortSystem::wake() noexcept { sem_post (&wakeSemaphore); }

juce::Array<juce::MidiDeviceInfo> MidiPortSystem::availableInputs()
{
    juce::Array<juce::MidiDeviceInfo> all;
    for (auto& b : backends)
        all.addArray (b->availableInputs());
    return all;
}

juce::Array<juce::MidiDeviceInfo> MidiPortSystem::availableOutputs()
{
    juce::Array<juce::MidiDeviceInfo> all;
    for (auto& b : backends)
        all.addArray (b->availableOutputs());
    return all;
}

std::unique_ptr<MidiInputPort> MidiPortSystem::openInput (const juce::String& identifier, const juce::String& portId)
{
    startThreadOnce();
    uint32_t token;
    {
        std::lock_guard<std::mutex> guard (routesLock);
        // The route exists before the device opens, so even its first event finds it. A fresh
        // token for each opening keeps late events of a closed port away from the next one.
        token = nextToken++;
        routes[token] = portId;
    }
    for (auto& b : backends)
        if (auto port = b->openInput (identifier, token))
            return std::make_unique<RoutedInput> (*this, token, std::move (port));
    removeRoute (token);
    return nullptr;
}

std::unique_ptr<MidiOutputPort> MidiPortSystem::openOutput (const juce::String& identifier)
{
    startThreadOnce();
    for (auto& b : backends)
        if (auto port = b->openOutput (identifier))
            return port;
    return nullptr;
}

void MidiPortSystem::removeRoute (uint32_t token)
{
    std::lock_guard<std::mutex> guard (routesLock);
    routes.erase (token);
}

uint64_t MidiPortSystem::droppedInputEvents() const noexcept
{
    uint64_t n = 0;
    for (auto& f : feeds)
        n += f->ring.droppedCount();
    return n;
}

bool MidiPortSystem::deliverPending()
{
    bool any = false;
    // Feeds are drained one after another, so events from different backends are not merged by
    // time.
    for (auto& feed : feeds)
    {
        while (feed->ring.pop (*scratch))
        {
            any = true;
            juce::String portId;
            bool routed = false;
            {
                std::lock_guard<std::mutex> guard (routesLock);
                const auto it = routes.find (scratch->tag);
                if (it != routes.end())
                {
                    portId = it->second;
                    routed = true;
                }
            }
            // A malformed event is dropped here, so that no reader of a message sees bytes outside its ranges.
            if (routed && isWellFormedMidiMessage (scratch->bytes, scratch->size))
                sink.handleIncomingMidiMessage (portId, juce::MidiMessage (scratch->bytes, (int) scratch->size, scratch->time));
            {
                // Unrouted and malformed events count too, or waitUntilDelivered would time out on
                // them. The lock keeps the change from falling between a waiter's test and its
                // sleep, where the notification would be lost.
                std::lock_guard<std::mutex> guard (deliveredLock);
                delivered.fetch_add (1, std::memory_order_release);
            }
            deliveredChanged.notify_all();
        }
    }
    return any;
}

void MidiPortSystem::run()
{
    juce::Thread::setCurrentThreadName ("orvantix-midi-in");
    while (! quit.load (std::memory_order_acquire))
    {
        // sem_timedwait takes an absolute wall-clock time with nanoseconds below one second: 980
        // ms plus 50 ms carries into 1 s and 30 ms.
        timespec deadline {};
        clock_gettime (CLOCK_REALTIME, &deadline);
        deadline.tv_nsec += 50 * 1000 * 1000;
        if (deadline.tv_nsec >= 1000000000L)
        {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        // A signal restarts the wait with the same deadline; a time-out falls through, so a pass
        // also runs without a wake.
        while (sem_timedwait (&wakeSemaphore, &deadline) != 0 && errno == EINTR)
        {
        }
        deliverPending();
        for (auto& b : backends)
            b->pumpOutputs();
    }
}

bool MidiPortSystem::waitUntilDelivered (int timeoutMs)
{
    // With 5 and 3 events pushed into two feeds, the target is 8.
    uint64_t target = 0;
    for (auto& f : feeds)
        target += f->pushed.load (std::memory_order_acquire);
    wake();
    std::unique_lock<std::mutex> guard (deliveredLock);
    return deliveredChanged.wait_for (guard, std::chrono::milliseconds (timeoutMs),
                                      [&] { return delivered.load (std::memory_order_acquire) >= target; });
}

} // namespace orvantix::platform
