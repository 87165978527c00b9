#pragma once
// Prepared on the message thread while no block runs; used by the audio thread: delay compensation rings.

#include <JuceHeader.h>
#include <atomic>
#include <cstdint>

struct MixerGraph
{
    static constexpr int trackRings = 64;

    juce::AudioBuffer<float> rings[trackRings];
    int32_t writePositions[trackRings] {};
    int32_t trackLatency[trackRings] {};
    int32_t ringLength = 0;
    std::atomic<int32_t> engineLatency { 0 };

    // Sizes every ring to 2 channels x length (reallocating only on a change), clears them and
    // zeroes positions and latencies. Message thread, while no block runs.
    void prepare (int length);

    // Frees every ring; delay compensation is off until the next prepare. Message thread.
    void release();
};
