#pragma once
// Built-in device state (JSON of normalised parameter values) and the bus-layout rules every
// built-in device shares. Called on the message thread only.

#include <JuceHeader.h>

/** Replaces the block's content with the device's parameters as {"v": 1, "params": {...}},
    followed by the device's own members in `extra` (a device's data beyond its parameters). */
void writeBuiltinState (juce::AudioProcessor& processor, juce::MemoryBlock& destination,
                        const juce::NamedValueSet& extra = {});

/** The state text's top-level object, for a device that reads its own members beside the
    parameters; a void var when the data is not built-in state. */
juce::var parseBuiltinState (const void* data, int sizeInBytes);

/** Restores parameters from built-in state text; malformed or foreign data is ignored silently
    and leaves the device as it was. */
void readBuiltinState (juce::AudioProcessor& processor, const void* data, int sizeInBytes);

/** The member name a parameter is saved under: its ID when it has one, else its name. */
juce::String builtinStateKey (juce::AudioProcessorParameter& parameter);

/** Main input equals main output, and that set is mono or stereo. */
bool stereoLayoutOk (const juce::AudioProcessor::BusesLayout& layout);

/** stereoLayoutOk, and a second input bus (when there is one) disabled, mono or stereo. */
bool sidechainLayoutOk (const juce::AudioProcessor::BusesLayout& layout);
