#pragma once
// JUCE's MIDI devices (the ALSA sequencer on Linux). Listing and opening run on the message thread.

#include "platform/MidiPortSystem.h"
#include <mutex>
#include <vector>

namespace orvantix::platform
{

// Used only where an ALSA sequencer exists (JUCE's Linux MIDI lists nothing without one). JUCE
// calls its input callbacks on its own MIDI thread while holding its own lock; the callback here
// only copies the message into the feed, so that lock never meets the engine's locks. Sends are
// system calls, so an output queues its messages and the MIDI input thread sends them.
class JuceMidiPorts final : public MidiPortBackend
{
public:
    explicit JuceMidiPorts (MidiInputFeed& feed);
    ~JuceMidiPorts() override;

    // True when /dev/snd/seq exists. Any thread.
    static bool alsaSequencerExists();

    juce::Array<juce::MidiDeviceInfo> availableInputs() override;
    juce::Array<juce::MidiDeviceInfo> availableOutputs() override;
    std::unique_ptr<MidiInputPort> openInput (const juce::String& identifier, uint32_t portToken) override;
    std::unique_ptr<MidiOutputPort> openOutput (const juce::String& identifier) override;
    void pumpOutputs() override;

private:
    class Input;
    class Output;

    MidiInputFeed& feed;
    std::mutex outputsLock;             // the message thread and the MIDI input thread
    std::vector<Output*> openOutputs;
};

} // namespace orvantix::platform
