#pragma once
// Message thread: a device that plays an impulse response the controller can replace, reached by the
// commands through the slot's processor without knowing the device.

#include <JuceHeader.h>

struct ImpulseResponseTarget
{
    virtual ~ImpulseResponseTarget() = default;

    /** Reads a response file and makes it the device's response. The file is decoded before the device
        is touched, so the device keeps playing its current response meanwhile; a file that cannot be
        read leaves the device's built-in response playing. Returns the error, empty on success. */
    virtual juce::String loadImpulseResponseFile (const juce::File& file) = 0;

    /** Returns the device to its built-in response. */
    virtual void resetImpulseResponse() = 0;
};
