#pragma once
// One-pole filters and followers shared by the built-in devices. Audio thread: no allocation, no
// locks; the coefficients are computed once per block.

#include "builtin/common/BuiltinFxMath.h"

/** One-pole low-pass s = c·s + (1 − c)·x (a fused multiply-add of c·s onto x·(1 − c)); the
    complementary high-pass is x − s. */
struct BuiltinOnePole
{
    float state = 0.0f;

    /** The fused step without a library call (the build targets processors without a fused
        multiply-add instruction, where std::fma is a function call in the sample loop): the
        product of two floats is exact in double precision, so only the sum is rounded, to double
        and then to float. That is the fused result except in the rare case of an exact sum too
        long for a double (terms far apart in size) whose double lands exactly halfway between
        two floats. */
    inline float lowPass (float x, float c) noexcept
    {
        state = (float) ((double) c * (double) state + (double) (x * (1.0f - c)));
        return state;
    }

    /** High-pass output (input minus the low-pass). */
    inline float highPass (float x, float c) noexcept { return x - lowPass (x, c); }

    static float coefficient (float frequency, double sampleRate) noexcept
    {
        return BuiltinFxMath::onePoleCoefficient (frequency, sampleRate);
    }

    void reset() noexcept { state = 0.0f; }

    /** Per-block recovery: a non-finite state is cleared; returns whether it was. */
    bool recover() noexcept { return BuiltinFxMath::resetIfNonFinite (state); }
};

/** The unfused one-pole step s = c·s + (1 − c)·x that the devices' tone filters, followers and
    gain glides share (c is the pole: 0 jumps to x, near 1 moves slowly). Returns the new s. */
inline float onePoleStep (float& state, float x, float c) noexcept
{
    state = c * state + (1.0f - c) * x;
    return state;
}

/** The one-pole step in increment form, s += α·(x − s), used where α (1 − pole) is the natural
    coefficient: input filters and smoothers. Returns the new s. */
inline float onePoleTowards (float& state, float x, float alpha) noexcept
{
    state += alpha * (x - state);
    return state;
}

/** Attack/release follower: attack while the level rises above the state, release otherwise (a
    level equal to the state releases). */
inline float followEnvelope (float& envelope, float level, float attackCoeff, float releaseCoeff) noexcept
{
    return onePoleStep (envelope, level, level > envelope ? attackCoeff : releaseCoeff);
}

/** The level a detector feeds its follower: max(|l|, |r|), with a non-finite channel read as 0
    so that one bad sample neither opens nor closes a detector. */
inline float detectorLevel (float l, float r) noexcept
{
    constexpr float largest = 3.402823466e38f;
    const float v = std::max (std::abs (l), std::abs (r));
    if (v <= largest)
        return v;
    const float a = std::abs (l), b = std::abs (r);
    return std::max (a <= largest ? a : 0.0f, b <= largest ? b : 0.0f);
}
