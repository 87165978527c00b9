// Message thread (listing, opening, closing), JUCE's MIDI thread (input callback) and the MIDI
// input thread (sending the queued output).
#include "platform/JuceMidiPorts.h"

#include "platform/RegisteredIn.h"

#include <algorithm>
#include <sys/stat.h>

namespace orvantix::platform
{

// Connects JUCE's MIDI devices to the port layer in both directions. An incoming message goes from
// JUCE's callback straight into the shared feed, marked with the token given at opening. An
// outgoing message is queued in the output's own ring by send, which wakes the MIDI input thread;
// that thread comes back through pumpOutputs and makes the device calls. The list of open outputs
// is shared between threads under outputsLock.
class JuceMidiPorts::Input final : public MidiInputPort, private juce::MidiInputCallback
{
public:
    Input (MidiInputFeed& f, uint32_t t) : feed (f), token (t) {}
    ~Input() override
    {
        // The device is null when open failed, because openInput then destroys the half-made port.
        if (device != nullptr)
            device->stop();
        device.reset();
    }

    bool open (const juce::String& identifier)
    {
        device = juce::MidiInput::openDevice (identifier, this);
        return device != nullptr;
    }
    void start() override { device->start(); }
    void stop() override { device->stop(); }

private:
    // JUCE's MIDI thread: copies the message and returns.
    void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message) override
    {
        feed.push (token, monotonicSeconds(), message.getRawData(), (uint32_t) message.getRawDataSize());
    }

    MidiInputFeed& feed;
    uint32_t token;
    std::unique_ptr<juce::MidiInput> device;
};

class JuceMidiPorts::Output final : public MidiOutputPort
{
public:
    Output (JuceMidiPorts& o, std::unique_ptr<juce::MidiOutput> d)
        : owner (o), device (std::move (d)), listed (o.outputsLock, o.openOutputs, this)
    {
    }

    bool send (const uint8_t* bytes, int size) noexcept override
    {
        // The tag and time stay zero because this ring serves one output and pump reads only the
        // bytes and size.
        const bool queued = size > 0 && ring.push (0, 0.0, bytes, (uint32_t) size);
        // Wakes even after a failed push, so that a full ring gets drained.
        owner.feed.wake();
        return queued;
    }

    // MIDI input thread, outputsLock held.
    void pump()
    {
        while (ring.pop (scratch))
            device->sendMessageNow (juce::MidiMessage (scratch.bytes, (int) scratch.size));
    }

private:
    JuceMidiPorts& owner;
    std::unique_ptr<juce::MidiOutput> device;
    // 65536 bytes: a three-byte message takes a 16-byte header plus 8 padded bytes, so 2730 of
    // them fit.
    MidiEventRing ring { 1u << 16 };
    MidiEventRing::Record scratch;
    RegisteredIn<Output> listed;   // last: listed only once complete, unlisted before the rest goes
};

JuceMidiPorts::JuceMidiPorts (MidiInputFeed& f) : feed (f) {}
JuceMidiPorts::~JuceMidiPorts() = default;

bool JuceMidiPorts::alsaSequencerExists()
{
    struct stat info {};
    return ::stat ("/dev/snd/seq", &info) == 0;
}

juce::Array<juce::MidiDeviceInfo> JuceMidiPorts::availableInputs() { return juce::MidiInput::getAvailableDevices(); }
juce::Array<juce::MidiDeviceInfo> JuceMidiPorts::availableOutputs() { return juce::MidiOutput::getAvailableDevices(); }

std::unique_ptr<MidiInputPort> JuceMidiPorts::openInput (const juce::String& identifier, uint32_t portToken)
{
    auto input = std::make_unique<Input> (feed, portToken);
    if (! input->open (identifier))
        return nullptr;
    return input;
}

std::unique_ptr<MidiOutputPort> JuceMidiPorts::openOutput (const juce::String& identifier)
{
    auto device = juce::MidiOutput::openDevice (identifier);
    if (device == nullptr)
        return nullptr;
    return std::make_unique<Output> (*this, std::move (device));
}

void JuceMidiPorts::pumpOutputs()
{
    // Held across the device sends, so an output cannot leave the list while the loop is using it.
    std::lock_guard<std::mutex> guard (outputsLock);
    for (auto* o : openOutputs)
        o->pump();
}

} // namespace orvantix::platform
