#pragma once
// Random source of the built-in devices that draw noise. Audio thread: no allocation, no locks.

#include <JuceHeader.h>

/** The framework's 48-bit linear congruential generator (seed ← seed·0x5DEECE66D + 11 mod 2^48,
    each output bits 16 to 47 of the new seed), started from one fixed seed. Every instance draws
    the same sequence from construction and again after restart(), so a render that follows a
    reset repeats exactly. */
struct BuiltinRandom
{
    static constexpr juce::int64 seed = 1;

    /** Output / 2^32, held to at most 0.99999988 (below 1). */
    inline float uniform() noexcept { return generator.nextFloat(); }

    /** An integer in 0 to n − 1: (output·n) >> 32 with the output taken as unsigned; n ≥ 1. */
    inline int below (int n) noexcept { return generator.nextInt (n); }

    /** Starts the sequence again from the fixed seed. */
    void restart() noexcept { generator.setSeed (seed); }

    juce::Random generator { seed };
};
