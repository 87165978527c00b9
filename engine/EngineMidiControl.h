#pragma once
// What the MIDI commands ask of the engine beyond the MIDI services: the preferences (which also reach the
// automation), the tempo follower, and the capture's reads that need the transport. The engine implements it.

#include <JuceHeader.h>

class EngineMidiControl
{
public:
    virtual ~EngineMidiControl() = default;

    virtual void setMidiPrefs (const juce::var& prefs) = 0;
    virtual void setTempoFollower (bool enabled, int pairIndex, bool running) = 0;
    virtual juce::var consumeCaptureMidi() = 0;
    virtual juce::var drainCaptureMidiAbsolute (bool closeOpen) = 0;
};
