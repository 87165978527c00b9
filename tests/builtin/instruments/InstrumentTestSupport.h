#pragma once
// Helpers of the instrument tests: double-precision oscillator forms for the models, and playing
// one note through a device in blocks.

#include "support/BuiltinTestSupport.h"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace instrumenttest
{
inline double blepModel (double t, double dt)
{
    if (t < dt)
        return 2 * (t / dt) - (t / dt) * (t / dt) - 1;
    if (t > 1 - dt)
        return ((t - 1) / dt) * ((t - 1) / dt) + 2 * ((t - 1) / dt) + 1;
    return 0;
}

inline double oscModel (bool isSquare, double t, double dt)
{
    if (! isSquare)
        return 2 * t - 1 - blepModel (t, dt);
    const double u = std::fmod (t + 0.5, 1.0);
    return (t < 0.5 ? 1 : -1) + blepModel (t, dt) - blepModel (u, dt);
}

/** Runs the device over `frames` samples in 512-sample blocks with the given MIDI per block start. */
inline std::vector<double> play (juce::AudioProcessor& device, int n, int vel, int held, int frames, int block = 512)
{
    std::vector<double> out;
    for (int start = 0; start < frames; start += block)
    {
        const int len = std::min (block, frames - start);
        juce::AudioBuffer<float> buffer (2, len);
        buffer.clear();
        juce::MidiBuffer midi;
        if (start == 0)
            midi.addEvent (juce::MidiMessage::noteOn (1, n, (juce::uint8) vel), 0);
        if (held >= start && held < start + len)
            midi.addEvent (juce::MidiMessage::noteOff (1, n), held - start);
        device.processBlock (buffer, midi);
        for (int i = 0; i < len; ++i)
        {
            EXPECT_EQ (buffer.getSample (0, i), buffer.getSample (1, i));
            out.push_back (buffer.getSample (0, i));
        }
    }
    return out;
}
} // namespace instrumenttest
