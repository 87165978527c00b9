#pragma once
// The recorder as the control commands reach it: the takes' settings, how far a take's finish has come and the take
// an earlier process left unfinished. Recorder implements it (engine/Recorder.h says what each does).

#include <JuceHeader.h>
#include <cstdint>

class TakeControl
{
public:
    virtual ~TakeControl() = default;

    virtual void setDriverErrorCompensation (double ms) = 0;
    virtual void setKeepLatency (bool keep) noexcept = 0;
    virtual uint64_t finishProgress() const noexcept = 0;
    virtual const juce::File& recoveredTakeFile() const noexcept = 0;
};
