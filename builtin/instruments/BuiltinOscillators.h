#pragma once
// Oscillator forms of the built-in instruments. Audio thread: pure functions on single-precision
// values; no allocation, no lock.

#include "builtin/common/BuiltinFxMath.h"

#include <cmath>

namespace BuiltinOscillators
{
/** 440 · 2^((note − 69) / 12) in Hz. */
inline float noteFrequency (float note) noexcept
{
    return 440.0f * std::exp2 ((note - 69.0f) / 12.0f);
}

/** The phase brought back into [0, 1) with floor, so that an increment of a cycle or more, or a
    negative one, never leaves it growing or falling without bound. */
inline float wrapPhase (float phase) noexcept
{
    phase -= std::floor (phase);
    return phase < 1.0f ? phase : 0.0f; // floor of a tiny negative value rounds up to exactly 1
}

/** Adds the increment to the phase and wraps it into [0, 1). Returns the new phase. */
inline float advancePhase (float& phase, float increment) noexcept
{
    phase = wrapPhase (phase + increment);
    return phase;
}

/** The PolyBLEP residual at phase t for the increment dt (0 < dt < 1). */
inline float polyBlep (float t, float dt) noexcept
{
    if (dt <= 0.0f)
        return 0.0f;
    if (t < dt)
    {
        const float x = t / dt;
        return 2.0f * x - x * x - 1.0f;
    }
    if (t > 1.0f - dt)
    {
        const float x = (t - 1.0f) / dt;
        return x * x + 2.0f * x + 1.0f;
    }
    return 0.0f;
}

inline float saw (float t, float dt) noexcept { return 2.0f * t - 1.0f - polyBlep (t, dt); }

inline float square (float t, float dt) noexcept
{
    float u = t + 0.5f;
    if (u >= 1.0f)
        u -= 1.0f;
    return (t < 0.5f ? 1.0f : -1.0f) + polyBlep (t, dt) - polyBlep (u, dt);
}

inline float triangle (float t, float dt) noexcept { return 2.0f * std::abs (2.0f * t - 1.0f - polyBlep (t, dt)) - 1.0f; }

inline float sine (float t) noexcept { return std::sin (BuiltinFxMath::twoPiF * t); }
} // namespace BuiltinOscillators
