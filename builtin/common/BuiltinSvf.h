#pragma once
// Trapezoidal (zero-delay feedback) state-variable filter of the built-in devices. Coefficients
// once per block or per sample; processing on the audio thread without allocating.

#include "builtin/common/BuiltinFxMath.h"

/** Two integrator states ic1, ic2. Per sample, with g = tan(π·f/sr) and damping k:
    w1 = (ic1 + g·(x − ic2)) / (1 + g·(g + k)) (the band-pass), w2 = ic2 + g·w1 (the low-pass),
    then ic1 = 2·w1 − ic1 and ic2 = 2·w2 − ic2. The band-pass peaks at 1/k at f. */
struct BuiltinSvf
{
    float ic1 = 0.0f, ic2 = 0.0f;

    struct Output
    {
        float bandPass, lowPass;
    };

    static float gainFor (float frequency, float sampleRate) noexcept
    {
        return std::tan (BuiltinFxMath::piF * frequency / sampleRate);
    }

    static float denominatorFor (float g, float k) noexcept { return 1.0f + g * (g + k); }

    /** One sample. With `guarded` set both states pass through BuiltinFxMath::feedbackGuard, for
        filters that sit in a feedback loop. */
    template <bool guarded = false>
    inline Output tick (float x, float g, float denominator) noexcept
    {
        const float bp = (ic1 + g * (x - ic2)) / denominator;
        const float lp = ic2 + g * bp;
        ic1 = 2.0f * bp - ic1;
        ic2 = 2.0f * lp - ic2;
        if (guarded)
        {
            ic1 = BuiltinFxMath::feedbackGuard (ic1);
            ic2 = BuiltinFxMath::feedbackGuard (ic2);
        }
        return { bp, lp };
    }

    void reset() noexcept { ic1 = ic2 = 0.0f; }

    /** Per-block recovery: non-finite states are cleared; returns whether they were. */
    bool recover() noexcept
    {
        if (std::isfinite (ic1) && std::isfinite (ic2))
            return false;
        reset();
        return true;
    }
};
