#pragma once
// Recording as the control commands arm, start and stop it. The engine implements it (engine/HostEngine.h says
// what each answers); the take's settings and progress are the recorder's (TakeControl). Message thread.

#include <JuceHeader.h>

class RecordingControl
{
public:
    virtual ~RecordingControl() = default;

    virtual juce::String setInputArmed (bool armed, const juce::String& trackId) = 0;
    virtual juce::String recordStart (const juce::String& pathText, bool startTransport, int bitDepth) = 0;
    virtual juce::var recordStop() = 0;
};
