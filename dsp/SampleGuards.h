#pragma once
// The guards that keep non-finite values out of signal state, shared by the engine's own delays and the
// built-in devices. Pure functions: any thread, no allocation.

#include <cmath>
#include <cstdint>
#include <cstring>

namespace SampleGuards
{
/** x for a finite x, else 0. */
inline float finiteOr0 (float x) noexcept { return std::isfinite (x) ? x : 0.0f; }

/** x held to lo..hi, with a NaN giving lo (std::clamp and jlimit let a NaN through). */
inline float clampOrLow (float x, float lo, float hi) noexcept
{
    return x >= lo ? (x <= hi ? x : hi) : lo;
}
/** True when every value is finite: none has all its exponent bits set. Without branches and with
    the flags or-ed as integers, so that it vectorises: a clean array, nearly every one, costs only
    this pass. */
inline bool allFinite (const float* values, int count) noexcept
{
    uint32_t flagged = 0;
    for (int i = 0; i < count; ++i)
    {
        uint32_t bits;
        std::memcpy (&bits, values + i, sizeof (bits));
        flagged |= (bits & 0x7F800000u) == 0x7F800000u ? 1u : 0u;
    }
    return flagged == 0;
}
} // namespace SampleGuards
