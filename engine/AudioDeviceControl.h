#pragma once
// The audio device as the control commands choose it: the devices there are, the device, rate and block size, and
// the channels of each side. The engine implements it (engine/HostEngine.h says what each answers). Message thread.

#include <JuceHeader.h>

class AudioDeviceControl
{
public:
    virtual ~AudioDeviceControl() = default;

    virtual juce::var listDevices() = 0;
    virtual juce::String setDevice (double newSampleRate, int newBufferSize, const juce::String& outputDeviceName,
                                    const juce::String& inputDeviceName) = 0;
    virtual juce::String setChannelConfig (bool inputSide, const juce::BigInteger& channels) = 0;
};
