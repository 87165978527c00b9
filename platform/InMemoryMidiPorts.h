#pragma once
// MIDI devices that exist only in memory, for tests. Devices are added and messages injected by
// the test's thread; what the engine sends is kept for the test to read.

#include "platform/MidiPortSystem.h"
#include <functional>
#include <mutex>
#include <vector>

namespace orvantix::platform
{

class InMemoryMidiPorts final : public MidiPortBackend
{
public:
    explicit InMemoryMidiPorts (MidiInputFeed& feed);
    ~InMemoryMidiPorts() override;

    // Devices the backend lists, in the order added.
    void addInputDevice (const juce::String& identifier, const juce::String& name = {});
    void addOutputDevice (const juce::String& identifier, const juce::String& name = {});

    // Delivers a message as if the device `identifier` had sent it at `timeSeconds`, to every open,
    // started input of that device; false when none is open. One thread injects (the test's).
    bool inject (const juce::String& identifier, std::vector<uint8_t> bytes, double timeSeconds = -1.0);

    // Every message sent to the device so far, in order, and empties the log.
    std::vector<std::vector<uint8_t>> takeSent (const juce::String& identifier);

    // Called inside every openInput and openOutput, before the port exists (a device that is slow
    // to open, or one whose opening waits for its own input thread). Set before the engine opens a port.
    void onOpen (std::function<void (const juce::String& identifier)> hook) { openHook = std::move (hook); }

    int openInputCount (const juce::String& identifier);
    int openOutputCount (const juce::String& identifier);

    juce::Array<juce::MidiDeviceInfo> availableInputs() override;
    juce::Array<juce::MidiDeviceInfo> availableOutputs() override;
    std::unique_ptr<MidiInputPort> openInput (const juce::String& identifier, uint32_t portToken) override;
    std::unique_ptr<MidiOutputPort> openOutput (const juce::String& identifier) override;

private:
    class Input;
    class Output;

    MidiInputFeed& feed;
    std::function<void (const juce::String& identifier)> openHook;
    std::mutex lock;   // never held while the engine's code runs
    juce::Array<juce::MidiDeviceInfo> inputDevices, outputDevices;
    std::vector<Input*> inputs;
    std::vector<Output*> outputs;
};

} // namespace orvantix::platform
