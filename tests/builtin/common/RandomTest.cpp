// The devices' random source against the generator's definition, computed here from scratch.

#include "builtin/common/BuiltinRandom.h"
#include "support/LcgModel.h"

#include <gtest/gtest.h>

TEST (BuiltinRandom, DrawsFollowTheLinearCongruentialSequenceFromItsSeed)
{
    BuiltinRandom random;
    builtintest::LcgModel model;
    for (int i = 0; i < 2000; ++i)
    {
        if (i % 3 == 0)
            ASSERT_EQ (random.below (3), model.below (3)) << i;
        else
            ASSERT_EQ ((double) random.uniform(), model.uniform()) << i;
    }

    // restart() begins the same sequence again, whatever was drawn before.
    random.restart();
    builtintest::LcgModel fresh;
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ ((double) random.uniform(), fresh.uniform()) << i;
}

TEST (BuiltinRandom, UniformDrawsStayBelowOne)
{
    BuiltinRandom random;
    float lowest = 1.0f, highest = 0.0f;
    for (int i = 0; i < 200000; ++i)
    {
        const float u = random.uniform();
        lowest = std::min (lowest, u);
        highest = std::max (highest, u);
    }
    EXPECT_GE (lowest, 0.0f);
    EXPECT_LE (highest, 0.99999988f);
    EXPECT_GT (highest, 0.999f);
}

TEST (BuiltinRandom, RestartReturnsToTheSeedItKeeps)
{
    // A device seeded per instance repeats its own sequence after each restart; two instances
    // seeded that way draw different ones.
    auto a = BuiltinRandom::seededRandomly(), b = BuiltinRandom::seededRandomly();
    EXPECT_NE (a.start, b.start);
    const float first = a.uniform(), second = a.uniform();
    a.restart();
    EXPECT_EQ (a.uniform(), first);
    EXPECT_EQ (a.uniform(), second);

    // reseed() keeps the new seed: the sequence from it comes again after a restart.
    a.reseed (12345);
    for (int round = 0; round < 2; ++round)
    {
        builtintest::LcgModel model { 12345 };
        for (int i = 0; i < 50; ++i)
            ASSERT_EQ ((double) a.uniform(), model.uniform()) << round << " " << i;
        a.restart();
    }
}
