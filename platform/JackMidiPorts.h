#pragma once
// JACK MIDI through libjack. Listing and opening run on the message thread; the JACK process
// thread only copies events between JACK's buffers and lock-free rings.

#include "platform/MidiPortSystem.h"
#include <array>
#include <atomic>
#include <mutex>

namespace orvantix::platform
{

// The MIDI devices are the other JACK clients' MIDI ports: their output ports are our inputs and
// their input ports our outputs, each listed under its full JACK name ("client:port"). A name too
// long for the engine's 63-byte port fields is listed under a short id "jack:<8 hex digits>"
// instead (the name stays the full JACK name). Opening a device registers a port of our own
// client "orvantix-midi" ("in_<n>" or "out_<n>") and connects it to the peer's port.
//
// The client is opened only while a JACK server runs (it never starts one) and is looked for
// again at every listing and opening, so a server started or restarted later is found; ports
// opened on a server that went away report isAlive() false.
class JackMidiPorts final : public MidiPortBackend
{
public:
    static constexpr int maxPorts = 32;
    static constexpr size_t outputRingBytes = 1u << 16;

    explicit JackMidiPorts (MidiInputFeed& feed);
    ~JackMidiPorts() override;

    juce::Array<juce::MidiDeviceInfo> availableInputs() override;
    juce::Array<juce::MidiDeviceInfo> availableOutputs() override;
    std::unique_ptr<MidiInputPort> openInput (const juce::String& identifier, uint32_t portToken) override;
    std::unique_ptr<MidiOutputPort> openOutput (const juce::String& identifier) override;

    // The id a JACK port is listed under. Any thread.
    static juce::String listedId (const juce::String& fullName);

    // Copies MIDI bytes out of or into a JACK port buffer, memory that the JACK clients of a period
    // share and the server hands from one to the next. Every such copy goes through here, so that a
    // race detector, which cannot see the server's hand-over, can be told of this one place.
    // JACK process threads: no lock, no allocation.
    static void copyPortBufferBytes (void* dest, const void* source, size_t count) noexcept;

private:
    class Input;
    class Output;

    struct PortSlot
    {
        std::atomic<void*> port { nullptr };   // jack_port_t*, published to the process thread
        uint64_t serial = 0;                    // which open port owns the slot (message thread); 0 free
    };

    struct InputSlot : PortSlot
    {
        std::atomic<bool> started { false };
        uint32_t token = 0;
    };

    struct OutputSlot : PortSlot
    {
        MidiEventRing ring { outputRingBytes };
    };

    // Message thread, backendLock held: the live client, opened again when the server changed.
    void* ensureClientLocked();
    void closeClientLocked();
    juce::Array<juce::MidiDeviceInfo> listLocked (bool peerOutputs);
    juce::String resolveLocked (const juce::String& identifier, bool peerOutputs);
    // Waits (bounded) until the process thread has finished the cycle it may be in.
    void waitForCycleLocked();
    PortSlot& slotAt (bool input, int index);
    // Registers our port in the first free slot and connects it with the peer's; the slot or -1.
    int openSlotLocked (bool input, const juce::String& identifier, void*& registered);
    bool ownsSlot (bool input, int slot, uint64_t serial);
    void releaseSlot (bool input, int slot, uint64_t serial);

    // JACK process thread: no lock, no allocation.
    static int processEntry (uint32_t frames, void* self);
    void process (uint32_t frames) noexcept;
    static void shutdownEntry (void* self);

    MidiInputFeed& feed;
    std::mutex backendLock;                     // message thread only; never taken by JACK's threads
    std::atomic<void*> client { nullptr };       // jack_client_t*
    std::atomic<bool> serverGone { false };
    std::atomic<uint64_t> cycles { 0 };
    uint64_t generation = 0;
    uint64_t nextSerial = 1;
    std::array<InputSlot, maxPorts> inputs;
    std::array<OutputSlot, maxPorts> outputs;
    std::unique_ptr<MidiEventRing::Record> processScratch;

    // The process thread's mapping of frames to monotonic seconds.
    bool anchored = false;
    uint32_t anchorFrame = 0;
    double anchorSeconds = 0.0, anchorRate = 0.0;
};

} // namespace orvantix::platform
