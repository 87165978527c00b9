#pragma once
// Any thread, the audio thread included (step and reset neither lock nor allocate): the inter-sample peak of one
// channel, estimated by 4x oversampling with a windowed-sinc interpolator, as the master meters and sample analysis
// report it.

class TruePeakEstimator
{
public:
    static constexpr int oversampling = 4;
    static constexpr int tapsPerPhase = 16;

    TruePeakEstimator() noexcept;

    // Takes the next sample; returns the largest magnitude of the sample and of the interpolated values between it
    // and the samples before it.
    float step (float x) noexcept;

    // Takes the next `count` samples; returns the largest of what step() would have returned for each of them,
    // leaving out a sample that is NaN (and 0 for none). The same sums in the same order as step(), worked out
    // for many samples side by side.
    float run (const float* samples, int count) noexcept;

    // Forgets the samples taken so far.
    void reset() noexcept;

private:
    // The interpolation filter is the same for every estimator and every rate; built once. Tap j of every phase
    // side by side, so that a sample's four interpolated values are summed together, each in the order of its taps.
    static const float (&taps() noexcept)[tapsPerPhase][oversampling];

    // The last samples, newest first from `position` on: each is written twice, tapsPerPhase apart, so that the
    // taps read them in one run without wrapping.
    float history[2 * tapsPerPhase] {};
    int position = 0;
};
