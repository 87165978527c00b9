#pragma once
// Automation as the control commands set its mode, touch and record it. The engine implements it; touches and
// recording take the session's mutex inside. Control thread.

#include "playback/AutomationRecorder.h"

#include <JuceHeader.h>
#include <cstdint>

class AutomationControl
{
public:
    virtual ~AutomationControl() = default;

    virtual void setAutomationMode (const juce::String& mode) = 0;
    virtual juce::String getAutomationMode() const = 0;
    virtual void reenableAutomation (int32_t laneId) = 0;
    virtual AutomationRecorder::Result beginAutomationTouch (int32_t laneId, const juce::var& target) = 0;
    virtual void endAutomationTouch (int32_t laneId) = 0;
    virtual AutomationRecorder::Result recordAutomationValue (int32_t laneId, const juce::var& target, double beat, float value) = 0;
};
