#pragma once
// What the controlling application plays and sets live, as the control commands reach it: live MIDI for the
// primary plug-in, queued parameters, dry monitoring, the test tone, the CPU simulator, master gain and bypass.
// LiveInput implements it (engine/LiveInput.h says what each does). Control thread.

#include <JuceHeader.h>

class LiveControl
{
public:
    virtual ~LiveControl() = default;

    virtual void noteOn (int note, float velocity) = 0;
    virtual void noteOff (int note) = 0;
    virtual void allNotesOff() = 0;
    virtual void programChange (int program) = 0;
    virtual void controlChange (int controller, int value) = 0;
    // False when the ring is full or the value not finite.
    virtual bool queueParam (const juce::String& key, float value, int sampleOffset) = 0;
    virtual void setDryMonitor (bool enabled, float monitorGain, bool muteWet) = 0;
    virtual void setTestTone (bool enabled, double volumeDb, double frequencyHz) = 0;
    virtual void setCpuSimulator (double percent) = 0;
    virtual void setMasterGain (float requestedGain) = 0;
    virtual void setBypassed (bool on) = 0;
};
