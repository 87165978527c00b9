#pragma once
// Random source of the built-in devices that draw noise or chance. Audio thread: the draws, no
// allocation, no locks; construction, restart() and reseed() on the message thread.

#include <JuceHeader.h>

/** The framework's 48-bit linear congruential generator (seed ← seed·0x5DEECE66D + 11 mod 2^48,
    each output bits 16 to 47 of the new seed), started from a seed it keeps. A device restarts
    it at prepareToPlay and at reset(), so what follows either repeats exactly what followed
    the first preparation, as a render after a reset should. Devices whose instances should not
    all draw alike start from a seed of their own (seededRandomly). */
struct BuiltinRandom
{
    static constexpr juce::int64 defaultSeed = 1;

    BuiltinRandom() noexcept = default;
    explicit BuiltinRandom (juce::int64 initialSeed) noexcept : start (initialSeed), generator (initialSeed) {}

    /** A generator whose seed is drawn once from the clocks and the process (the framework's
        default seeding). */
    static BuiltinRandom seededRandomly()
    {
        const juce::Random source;
        return BuiltinRandom (source.getSeed());
    }

    /** Output / 2^32, held to at most 0.99999988 (below 1). */
    inline float uniform() noexcept { return generator.nextFloat(); }

    /** An integer in 0 to n − 1: (output·n) >> 32 with the output taken as unsigned; n ≥ 1. */
    inline int below (int n) noexcept { return generator.nextInt (n); }

    /** Starts the sequence again from the kept seed. */
    void restart() noexcept { generator.setSeed (start); }

    /** Keeps a new seed and starts from it (reproducible runs). */
    void reseed (juce::int64 seed) noexcept
    {
        start = seed;
        restart();
    }

    juce::int64 start = defaultSeed;
    juce::Random generator { defaultSeed };
};

/** A device whose instances draw from seeds of their own (seededRandomly): a copy made to play what an instance
    plays (a render's copy of it) takes that instance's seed. */
struct BuiltinSeededInstance
{
    virtual ~BuiltinSeededInstance() = default;
    virtual BuiltinRandom& instanceRandom() noexcept = 0;
};
