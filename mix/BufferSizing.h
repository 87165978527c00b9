#pragma once
// Sizing of the engine's real-time buffers while no block runs: a buffer keeps its memory (and what it holds)
// unless its shape changes, and a reshaped one starts silent.

#include <JuceHeader.h>

inline void sizeBuffer (juce::AudioBuffer<float>& buffer, int channels, int frames)
{
    if (buffer.getNumChannels() != channels || buffer.getNumSamples() != frames)
    {
        buffer.setSize (channels, frames, false, true, false);
        buffer.clear();
    }
}
