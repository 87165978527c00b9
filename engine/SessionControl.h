#pragma once
// The session as the control commands replace, patch and mix it, and the primary note sequence. The engine
// implements it (engine/HostEngine.h says what each refuses and reports). Message thread.

#include <JuceHeader.h>
#include <cstdint>

struct SessionReport;

class SessionControl
{
public:
    virtual ~SessionControl() = default;

    virtual juce::String setSession (const juce::var& document, SessionReport* report) = 0;
    virtual juce::String patchSession (const juce::var& patch, int64_t revision, int64_t baseRevision, SessionReport* report) = 0;
    virtual juce::String setMixer (const juce::var& edit, juce::StringArray* unmatched) = 0;

    virtual void setMidiSequence (const juce::var& request) = 0;
    virtual void clearMidiSequence() = 0;
};
