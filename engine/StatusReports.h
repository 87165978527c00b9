#pragma once
// The engine's reports as the control commands answer with them: the light and the full status, and a telemetry
// record written now. The engine implements it (engine/HostEngine.h says which thread may ask for which).

#include <JuceHeader.h>

class StatusReports
{
public:
    virtual ~StatusReports() = default;

    virtual juce::var getStatusLite (bool includeScope) const = 0;
    virtual juce::var getStatus() = 0;
    virtual juce::String flushTelemetry() = 0;
};
