#pragma once
// Audio thread: measure(), resetToSilence() and pushScope() run inside the audio callback.
// The master meters: block peak, true peak (4x oversampled), smoothed RMS, short-term
// loudness (K-weighted as loudness meters define it, 3 s window of 32 ms hops) and the scope, written into a TelemetrySink.

#include "dsp/TruePeakEstimator.h"
#include "mix/TelemetrySink.h"

#include <array>
#include <cstdint>


class MasterMeters
{
public:
    static constexpr int hopRingSize = 96;
    static constexpr int shortTermHops = 94;

    MasterMeters();

    // Audio thread: meters one block of the master. left/right are the ungained master channels
    // (right may equal left, either may be null for silence); gain is the master gain.
    // `clippedThisBlock` is the output stage's clip detection. No lock, no allocation.
    void measure (const float* left, const float* right, int numSamples, float gain, double sampleRate,
                  bool clippedThisBlock, TelemetrySink& sink) noexcept;

    // Audio thread: an idle block. The loudness history returns to silence and the sink's
    // meters to 0 / -70; the prepared rate is kept. No lock, no allocation.
    void resetToSilence (TelemetrySink& sink) noexcept;

    // Audio thread: up to 8 scope points of the block (the mean of the gained sides). No lock.
    static void pushScope (const float* left, const float* right, int numSamples, float gain, TelemetrySink& sink) noexcept;

    float shortTermLufs() const noexcept { return shortTerm; }
    int hopSamples() const noexcept { return hopLength; }
    bool isPrepared() const noexcept { return prepared; }

private:
    void prepare (double sampleRate) noexcept;
    void clearHistory() noexcept;

    // K-weighting: the high-shelf pre-filter and the low-cut filter, made for the rate.
    struct Biquad
    {
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    };
    Biquad shelf, lowCut;
    double shelfState[2][2] {}, lowCutState[2][2] {};

    std::array<float, hopRingSize> hopPowers {};
    int hopIndex = 0, hopsFilled = 0, hopLength = 256, hopCount = 0;
    double hopSum = 0.0;
    float shortTerm = -70.0f;

    TruePeakEstimator truePeakEstimators[2];

    double preparedRate = 0.0;
    bool prepared = false;
};

