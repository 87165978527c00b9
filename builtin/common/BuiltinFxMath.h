#pragma once
// Arithmetic every built-in device shares: constants, decibels, filter coefficients and the guards
// that keep non-finite values out of device state. Pure functions: any thread, no allocation.

#include "dsp/SampleGuards.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace BuiltinFxMath
{
constexpr double twoPi = 6.283185307179586476925286766559;
/** The same constants in single precision, for per-sample phase arithmetic. */
constexpr float twoPiF = (float) twoPi;
constexpr float piF = (float) (twoPi / 2.0);
constexpr float halfPiF = (float) (twoPi / 4.0);

/** 10^(dB/20), the way every built-in device turns decibels into gain. */
inline float dbToGain (float dB) noexcept { return std::exp (dB * 0.115129255f); }

/** 20·log10(gain): the level in dB of a linear gain (minus infinity at 0). */
inline float gainToDb (float gain) noexcept { return 20.0f * std::log10 (gain); }

/** The frequency every cookbook form and one-pole is evaluated at: 20 Hz below 20, else at most
    0.45 of the rate (the test on the unclamped value, so very low rates still give 20 Hz). */
inline double warpFrequency (double frequency, double sampleRate) noexcept
{
    if (frequency < 20.0)
        return 20.0;
    return std::fmin (frequency, 0.45 * sampleRate);
}

/** Pole of a one-pole low-pass at a frequency: exp(−2π·f/sr), computed in double precision. The
    caller guards the rate (a rate of 0 gives 0). */
inline float onePoleCoefficient (double frequency, double sampleRate) noexcept
{
    return (float) std::exp (-twoPi * frequency / sampleRate);
}

/** Attack/release coefficient of a time in milliseconds: exp(−1/(ms·0.001·sr)), in single
    precision with the rate converted to float. */
inline float followerCoefficient (float ms, double sampleRate) noexcept
{
    return std::exp (-1.0f / (ms * 0.001f * (float) sampleRate));
}

/** Step of a smoother that closes 1 − 1/e of the distance in `seconds`: 1 − exp(−1/(seconds·sr)). */
inline float smoothingCoefficient (float seconds, float sampleRate) noexcept
{
    return 1.0f - std::exp (-1.0f / (seconds * sampleRate));
}

using SampleGuards::finiteOr0;

/** Value written into a feedback path: non-finite becomes 0, the rest is held to -8..8. */
inline float feedbackGuard (float x) noexcept
{
    if (! std::isfinite (x))
        return 0.0f;
    return x < -8.0f ? -8.0f : (x > 8.0f ? 8.0f : x);
}

using SampleGuards::clampOrLow;
using SampleGuards::allFinite;

/** The per-block recovery of a recursive state: a non-finite state becomes 0. Returns whether
    it had to; finite states are left exactly as they are. */
inline bool resetIfNonFinite (float& state) noexcept
{
    if (std::isfinite (state))
        return false;
    state = 0.0f;
    return true;
}

/** resetIfNonFinite over an array: when any value is non-finite the whole array is cleared,
    since the values of one recursion feed each other. */
template <int N>
inline bool resetIfNonFinite (float (&states)[N]) noexcept
{
    if (allFinite (states, N))
        return false;
    for (auto& s : states)
        s = 0.0f;
    return true;
}
} // namespace BuiltinFxMath
