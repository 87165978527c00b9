#pragma once
// Channels 0 and 1 of a block as the built-in devices' stereo paths read and write them. Audio
// thread: no allocation, no locks.

#include <JuceHeader.h>

/** In a one-channel buffer the right input is the left one and only the left output is
    written; channels beyond the second are never touched. The buffer has at least one channel. */
class BuiltinStereoFrames
{
public:
    explicit BuiltinStereoFrames (juce::AudioBuffer<float>& buffer) noexcept
        : left (buffer.getWritePointer (0)), right (buffer.getNumChannels() >= 2 ? buffer.getWritePointer (1) : nullptr)
    {
    }

    bool stereo() const noexcept { return right != nullptr; }

    /** Frame i's inputs as they stand (not yet made finite). */
    float inLeft (int i) const noexcept { return left[i]; }
    float inRight (int i) const noexcept { return right != nullptr ? right[i] : left[i]; }

    /** Frame i's outputs; the right one is dropped in a one-channel buffer. */
    void write (int i, float l, float r) noexcept
    {
        left[i] = l;
        if (right != nullptr)
            right[i] = r;
    }

    void writeLeft (int i, float l) noexcept { left[i] = l; }
    void writeRight (int i, float r) noexcept { right[i] = r; }

private:
    float* left;
    float* right;
};
