#pragma once
// Samples as the control commands load and draw them. The engine implements it (engine/HostEngine.h says on which
// thread each runs).

#include <JuceHeader.h>

class SampleControl
{
public:
    virtual ~SampleControl() = default;

    virtual juce::String loadSample (const juce::File& file) = 0;
    virtual juce::String getSamplePeaks (const juce::File& file, int bars, juce::var& payload) = 0;
};
