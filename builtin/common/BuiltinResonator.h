#pragma once
// Two-pole resonator y[n] = x + 2r·cos ω·y[n−1] − r²·y[n−2], the filter of the resonator devices.
// Audio thread: no allocation, no locks.

#include "builtin/common/BuiltinFxMath.h"

struct BuiltinResonator
{
    float y1 = 0.0f, y2 = 0.0f;

    /** One step with the pole's precomputed terms: a1 = 2r·cos ω, a2 = r². Returns y[n]. */
    inline float step (float x, float a1, float a2) noexcept
    {
        const float y = x + a1 * y1 - a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }

    void reset() noexcept { y1 = y2 = 0.0f; }

    /** Per-block recovery: non-finite memories are cleared; returns whether they were. */
    bool recover() noexcept
    {
        if (std::isfinite (y1) && std::isfinite (y2))
            return false;
        reset();
        return true;
    }
};
