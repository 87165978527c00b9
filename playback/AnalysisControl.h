#pragma once
// The sample-analysis jobs as the control commands reach them: start, status and cancel. SampleAnalysis implements
// it (playback/SampleAnalysis.h says what each answers). Control thread.

#include <JuceHeader.h>
#include <cstdint>

class AnalysisControl
{
public:
    virtual ~AnalysisControl() = default;

    virtual juce::String startJob (const juce::File& file, uint64_t& jobId) = 0;
    virtual juce::var status (uint64_t jobId) const = 0;
    virtual bool cancel (uint64_t jobId) = 0;
};
