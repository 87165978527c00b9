// The test's thread (devices, injection, reading what was sent), the message thread (opening) and
// the senders (sendMessageNow, real-time safe).
#include "platform/InMemoryMidiPorts.h"

#include "platform/RegisteredIn.h"

#include <algorithm>

namespace orvantix::platform
{

// An open input that inject() finds through the owner's list. Its registration is declared last,
// so the identifier, token and flag are ready before the port is listed, and the registration is
// destroyed before them.
class InMemoryMidiPorts::Input final : public MidiInputPort
{
public:
    Input (InMemoryMidiPorts& o, juce::String id, uint32_t t) : identifier (std::move (id)), token (t), listed (o.lock, o.inputs, this) {}
    void start() override { started.store (true); }
    void stop() override { started.store (false); }

    juce::String identifier;
    uint32_t token;
    // Atomic because start() and stop() may run on another thread than inject(), which reads it.
    // It begins false, so messages injected before start() do not reach this port.
    std::atomic<bool> started { false };
    RegisteredIn<Input> listed;
};

class InMemoryMidiPorts::Output final : public MidiOutputPort
{
public:
    Output (InMemoryMidiPorts& o, juce::String id) : identifier (std::move (id)), listed (o.lock, o.outputs, this) {}

    bool send (const uint8_t* bytes, int size) noexcept override
    {
        // The size test also keeps a negative value from turning into a huge unsigned length in
        // the cast. Sending touches only the port's own ring and does not take the owner's lock.
        return size > 0 && ring.push (0, 0.0, bytes, (uint32_t) size);
    }

    juce::String identifier;
    MidiEventRing ring { 1u << 20 };
    RegisteredIn<Output> listed;   // last: listed only once complete
};

InMemoryMidiPorts::InMemoryMidiPorts (MidiInputFeed& f) : feed (f) {}
InMemoryMidiPorts::~InMemoryMidiPorts() = default;

void InMemoryMidiPorts::addInputDevice (const juce::String& identifier, const juce::String& name)
{
    std::lock_guard<std::mutex> guard (lock);
    // A device added without a name shows its identifier instead. Duplicates are not looked for,
    // so adding an identifier twice lists it twice.
    inputDevices.add (juce::MidiDeviceInfo (name.isNotEmpty() ? name : identifier, identifier));
}

void InMemoryMidiPorts::addOutputDevice (const juce::String& identifier, const juce::String& name)
{
    std::lock_guard<std::mutex> guard (lock);
    outputDevices.add (juce::MidiDeviceInfo (name.isNotEmpty() ? name : identifier, identifier));
}

bool InMemoryMidiPorts::inject (const juce::String& identifier, std::vector<uint8_t> bytes, double timeSeconds)
{
    // A negative time, which is the default, means now on the monotonic clock; zero is kept as a
    // real time.
    const double when = timeSeconds >= 0.0 ? timeSeconds : monotonicSeconds();
    std::lock_guard<std::mutex> guard (lock);
    bool any = false;
    for (auto* in : inputs)
        if (in->identifier == identifier && in->started.load())
            any = feed.push (in->token, when, bytes.data(), (uint32_t) bytes.size()) || any;
    return any;
}

std::vector<std::vector<uint8_t>> InMemoryMidiPorts::takeSent (const juce::String& identifier)
{
    std::vector<std::vector<uint8_t>> sent;
    MidiEventRing::Record record;
    std::lock_guard<std::mutex> guard (lock);
    // Popping is what empties the log, so a second call returns only what was sent in between. The
    // bytes are copied out because the one record is reused for each pop.
    for (auto* out : outputs)
        if (out->identifier == identifier)
            while (out->ring.pop (record))
                sent.emplace_back (record.bytes, record.bytes + record.size);
    return sent;
}

int InMemoryMidiPorts::openInputCount (const juce::String& identifier)
{
    std::lock_guard<std::mutex> guard (lock);
    // Counts listed ports whether or not they have been started.
    return (int) std::count_if (inputs.begin(), inputs.end(), [&] (Input* i) { return i->identifier == identifier; });
}

int InMemoryMidiPorts::openOutputCount (const juce::String& identifier)
{
    std::lock_guard<std::mutex> guard (lock);
    return (int) std::count_if (outputs.begin(), outputs.end(), [&] (Output* o) { return o->identifier == identifier; });
}

juce::Array<juce::MidiDeviceInfo> InMemoryMidiPorts::availableInputs()
{
    std::lock_guard<std::mutex> guard (lock);
    // The returned copy is made before the guard releases the lock, so the caller can walk it
    // while devices are being added.
    return inputDevices;
}

juce::Array<juce::MidiDeviceInfo> InMemoryMidiPorts::availableOutputs()
{
    std::lock_guard<std::mutex> guard (lock);
    return outputDevices;
}

std::unique_ptr<MidiInputPort> InMemoryMidiPorts::openInput (const juce::String& identifier, uint32_t portToken)
{
    // The hook runs with the lock free, so it may block or call inject() or addInputDevice(),
    // which take the same non-recursive mutex.
    if (openHook)
        openHook (identifier);
    {
        // This scope ends before the port is built, because the Input constructor passes the same
        // mutex to its registration. An unknown identifier gives null.
        std::lock_guard<std::mutex> guard (lock);
        if (! std::any_of (inputDevices.begin(), inputDevices.end(), [&] (auto& d) { return d.identifier == identifier; }))
            return nullptr;
    }
    return std::make_unique<Input> (*this, identifier, portToken);
}

std::unique_ptr<MidiOutputPort> InMemoryMidiPorts::openOutput (const juce::String& identifier)
{
    if (openHook)
        openHook (identifier);
    {
        // As in openInput(), the lock covers only the device lookup and is free again when the
        // Output registers itself.
        std::lock_guard<std::mutex> guard (lock);
        if (! std::any_of (outputDevices.begin(), outputDevices.end(), [&] (auto& d) { return d.identifier == identifier; }))
            return nullptr;
    }
    return std::make_unique<Output> (*this, identifier);
}

} // namespace orvantix::platform
