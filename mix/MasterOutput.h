#pragma once
// Audio thread: maps the stereo master onto the device outputs with the master gain.

#include <JuceHeader.h>

namespace MasterOutput
{

struct Routing
{
    int first = 0; // first device output of the master (0-based)
    int used = 0;  // master channels that land on existing device outputs
};

// The master routing for a block. Without a graph pass hasGraph false; a graph that gives
// no channel count passes graphCount 0. Safe on the audio thread: no lock, no allocation.
Routing resolve (bool hasGraph, int graphFirst, int graphCount, int mixChannels, int numOutputs) noexcept;

// Audio thread: lays `mix` out on `outputMap` (up- or down-mixing to the routed width), then writes
// every device output as gain x (mapped master + hardware output of that index).
// Returns true when any output sample reaches 0.99 in magnitude. No lock, no allocation.
bool writeOutputs (const juce::AudioBuffer<float>& mix, juce::AudioBuffer<float>& outputMap,
                   const juce::AudioBuffer<float>& hardwareOut, float* const* outputs, int numOutputs,
                   int numSamples, float gain, Routing routing) noexcept;

} // namespace MasterOutput
