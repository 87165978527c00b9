#pragma once
// Message thread: a built-in device whose state can name outside data (a sample file) tells the
// hosting layer what of its last applied state it could not take.

#include <JuceHeader.h>

struct BuiltinStateReport
{
    virtual ~BuiltinStateReport() = default;

    /** What the last setStateInformation could not apply (a named file that did not load), or
        empty when it applied whole. */
    virtual juce::String stateError() const = 0;
};
