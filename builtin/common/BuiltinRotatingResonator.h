#pragma once
// Two-pole resonator that stays bounded while it is retuned. Audio thread: no allocation, no
// locks.

#include "builtin/common/BuiltinFxMath.h"

#include <cmath>

/** The resonator with poles R·e^{±jθ} held as one rotating phasor v ← R·e^{jθ}·v + x, read out
    as y = Re v + cot θ · Im v. Its response is the direct form's, y = x + 2R·cos θ·y1 − R²·y2
    (impulse response Rⁿ·sin((n+1)θ)/sin θ), but the rotation keeps |v| within Σ Rᵏ·|x| however
    often θ changes, where the direct form's memories can grow without bound when its
    coefficients jump sample by sample with R near 1. Double precision by choice of Sample near
    DC, where R·cos θ lies within a few float steps of 1. */
template <typename Sample>
struct BuiltinRotatingResonator
{
    /** The pole's terms for radius R and angle θ in (0, π). */
    struct Pole
    {
        Sample re = 1, im = 0, cot = 0;

        static Pole at (Sample radius, Sample theta) noexcept
        {
            const Sample s = std::sin (theta);
            return { radius * std::cos (theta), radius * s, std::cos (theta) / s };
        }
    };

    Sample re = 0, im = 0;

    /** One step: returns y[n]. */
    inline Sample step (Sample x, const Pole& p) noexcept
    {
        const Sample nextRe = p.re * re - p.im * im + x;
        im = p.im * re + p.re * im;
        re = nextRe;
        return re + p.cot * im;
    }

    void reset() noexcept { re = im = 0; }

    /** Per-block recovery: a non-finite phasor is cleared; returns whether it was. */
    bool recover() noexcept
    {
        if (std::isfinite (re) && std::isfinite (im))
            return false;
        reset();
        return true;
    }
};
