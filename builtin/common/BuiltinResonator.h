#pragma once
// Two-pole resonator y[n] = x + 2r·cos ω·y[n−1] − r²·y[n−2], the filter of the resonator devices.
// Audio thread: no allocation, no locks.

#include "builtin/common/BuiltinFxMath.h"

/** The resonator in a sample type of the caller's choice. Near DC and with r near 1 the pole
    term 2r·cos ω lies within a few float steps of 2, so a device that tunes low notes precisely
    runs it in double precision. */
template <typename Sample>
struct BuiltinResonatorOf
{
    Sample y1 = 0, y2 = 0;

    /** One step with the pole's precomputed terms: a1 = 2r·cos ω, a2 = r². Returns y[n]. */
    inline Sample step (Sample x, Sample a1, Sample a2) noexcept
    {
        const Sample y = x + a1 * y1 - a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }

    void reset() noexcept { y1 = y2 = 0; }

    /** Per-block recovery: non-finite memories are cleared; returns whether they were. */
    bool recover() noexcept
    {
        if (std::isfinite (y1) && std::isfinite (y2))
            return false;
        reset();
        return true;
    }
};

using BuiltinResonator = BuiltinResonatorOf<float>;
