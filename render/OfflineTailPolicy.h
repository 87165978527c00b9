#pragma once
// Job thread: where a rendered tail ends.

#include <JuceHeader.h>
#include <cstdint>

namespace OfflineTailPolicy
{

constexpr float threshold = 1.0e-5f;   // a frame this loud or louder is still sounding
constexpr int quietFrames = 64;        // consecutive quiet frames that end a tail

struct Trim
{
    int64_t keep = 0;
    bool truncated = false;   // still sounding where the limit cut it
};

// Keeps the first `nominal` frames and the tail after them up to its last loud frame, scanning at most `maxTail`
// frames past `nominal`; the tail ends after `quiet` consecutive frames below `level`. A sample that is not finite
// or below 1e-20 in magnitude counts as 0. Shortens the buffer (never lengthens it); an empty buffer is left alone.
Trim trimToTail (juce::AudioBuffer<float>& buffer, int64_t nominal, int64_t maxTail, float level = threshold, int quiet = quietFrames);

} // namespace OfflineTailPolicy
