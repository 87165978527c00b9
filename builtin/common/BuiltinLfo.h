#pragma once
// LFO waveforms of the built-in modulation devices, as pure functions of a phase in cycles.
// Audio thread: no allocation, no locks.

#include "builtin/common/BuiltinFxMath.h"

namespace BuiltinLfo
{
inline float sine (float p) noexcept { return std::sin (BuiltinFxMath::twoPiF * p); }
/** -1 at 0, +1 at 0.5, back to -1 at 1. */
inline float triangle (float f) noexcept { return f < 0.5f ? 4.0f * f - 1.0f : 3.0f - 4.0f * f; }
inline float sawUp (float f) noexcept { return 2.0f * f - 1.0f; }
inline float sawDown (float f) noexcept { return 1.0f - 2.0f * f; }
inline float square (float f) noexcept { return f < 0.5f ? 1.0f : -1.0f; }
/** A rising eight-step staircase from -1 to 0.75, the same every cycle. */
inline float staircase (float f) noexcept { return std::floor (8.0f * f) * 0.25f - 1.0f; }
inline float fraction (float x) noexcept { return x - std::floor (x); }
} // namespace BuiltinLfo
