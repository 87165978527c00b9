#pragma once
// The MIDI services as the control commands reach them: the device list, the remote map, a surface dump, MIDI
// learn, resynchronising external hardware and the status report. MidiServices implements it (midi/MidiServices.h
// says what each does and on which thread).

#include <JuceHeader.h>

class MidiServiceControl
{
public:
    virtual ~MidiServiceControl() = default;

    // Message thread.
    virtual juce::var listDevices() = 0;
    virtual void setRemoteMap (const juce::var& bindings) = 0;
    virtual juce::String dumpSurface (int slot) = 0;
    // Control thread.
    virtual void setLearnArmed (bool armed) noexcept = 0;
    virtual juce::String consumeLearnedSource() = 0;
    virtual void requestResync (double beats) noexcept = 0;
    virtual juce::var statusVar() = 0;
};
