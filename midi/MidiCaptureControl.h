#pragma once
// The MIDI capture as the control commands reach it: its status and the discard. MidiCaptureBuffer implements it
// (midi/MidiCaptureBuffer.h says what each does). Control thread.

#include <JuceHeader.h>

class MidiCaptureControl
{
public:
    virtual ~MidiCaptureControl() = default;

    virtual juce::var statusVar() = 0;
    virtual void cancel() = 0;
};
