#pragma once
// Parameter smoothing of the built-in devices: a value that closes a fixed share of the distance
// to its target every sample. Audio thread: no allocation, no locks.

#include "builtin/common/BuiltinOnePole.h"

/** value += coefficient·(target − value) per sample; with BuiltinFxMath::smoothingCoefficient
    of a time τ the value closes 1 − 1/e of a step in τ. */
struct BuiltinSmoother
{
    float value = 0.0f;

    inline float next (float target, float coefficient) noexcept { return onePoleTowards (value, target, coefficient); }

    /** Jumps to the value (a jump, not a step of coefficient 1, which rounds). */
    void snap (float v) noexcept { value = v; }
};
