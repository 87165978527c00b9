#pragma once
// Built-in device state (JSON of normalised parameter values) and the bus-layout rules every
// built-in device shares. Called on the message thread only.

#include <JuceHeader.h>

/** Replaces the block's content with the device's parameters as {"v": 1, "params": {...}},
    followed by the device's own members in `extra` (a device's data beyond its parameters). */
void writeBuiltinState (juce::AudioProcessor& processor, juce::MemoryBlock& destination,
                        const juce::NamedValueSet& extra = {});

/** Restores parameters from built-in state text; malformed or foreign data is ignored silently
    and leaves the device as it was. */
void readBuiltinState (juce::AudioProcessor& processor, const void* data, int sizeInBytes);

/** The "params" object of the built-in state: one member per parameter in parameter order, keyed by
    builtinStateKey and valued by the normalised value. */
juce::var builtinStateParams (juce::AudioProcessor& processor);

/** Parses state bytes (UTF-8, empty when the first byte is 0) and returns the root when it is a
    JSON object, else a void var. */
juce::var parseBuiltinStateRoot (const void* data, int sizeInBytes);

/** Gives each finite number of a "params" object, held to 0..1, to the first parameter whose key
    matches the member name ignoring case; other values and unknown keys are ignored. */
void applyBuiltinStateParams (juce::AudioProcessor& processor, const juce::var& params);

/** Replaces the block's content with the state document on one line, UTF-8, no terminator. */
void writeBuiltinStateText (const juce::var& root, juce::MemoryBlock& destination);

/** The member name a parameter is saved under: its ID when it has one, else its name. */
juce::String builtinStateKey (juce::AudioProcessorParameter& parameter);

/** Main input equals main output, and that set is mono or stereo. */
bool stereoLayoutOk (const juce::AudioProcessor::BusesLayout& layout);

/** stereoLayoutOk, and a second input bus (when there is one) disabled, mono or stereo. */
bool sidechainLayoutOk (const juce::AudioProcessor::BusesLayout& layout);
