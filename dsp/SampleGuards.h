#pragma once
// The guards that keep non-finite values out of signal state, shared by the engine's own delays and the
// built-in devices. Pure functions: any thread, no allocation.

#include <cmath>

namespace SampleGuards
{
/** x for a finite x, else 0. */
inline float finiteOr0 (float x) noexcept { return std::isfinite (x) ? x : 0.0f; }

/** x held to lo..hi, with a NaN giving lo (std::clamp and jlimit let a NaN through). */
inline float clampOrLow (float x, float lo, float hi) noexcept
{
    return x >= lo ? (x <= hi ? x : hi) : lo;
}
} // namespace SampleGuards
