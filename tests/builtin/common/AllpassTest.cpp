// The allpass of the reverbs: its impulse response against the closed form, and runs against single samples.

#include "builtin/common/BuiltinAllpass.h"

#include <cmath>
#include <gtest/gtest.h>

TEST (BuiltinAllpass, ImpulseResponseIsMinusGThenPowersOfG)
{
    BuiltinAllpass ap;
    ap.line.prepare (64);
    ap.delay = 5;
    ap.gain = 0.6f;
    const double g = 0.6;
    for (int n = 0; n < 30; ++n)
    {
        const float y = ap.process (n == 0 ? 1.0f : 0.0f);
        double expected = 0.0;
        if (n == 0)
            expected = -g;
        else if (n % 5 == 0)
            expected = std::pow (g, n / 5 - 1);
        ASSERT_NEAR (y, expected, 1e-6) << n;
    }
}

TEST (BuiltinAllpass, RunsGiveWhatSampleBySampleGives)
{
    // Delays shorter than a run go sample by sample inside processRun, longer ones a run at a
    // time; blocks of odd lengths cross the ring's end. The same values exactly either way.
    for (const int delay : { 2, 5, 31, 64, 70 })
    {
        BuiltinAllpass runs, single;
        for (auto* ap : { &runs, &single })
        {
            ap->line.prepare (97);
            ap->delay = delay;
            ap->gain = 0.7f;
        }
        int n = 0;
        for (const int block : { 1, 33, 7, 100, 64, 65, 3 })
        {
            float x[100];
            for (int i = 0; i < block; ++i)
                x[i] = std::sin (0.21f * (float) (n + i)) * (i % 9 == 0 ? 1.0f : 0.3f);
            float expected[100];
            for (int i = 0; i < block; ++i)
                expected[i] = single.process (x[i]);
            runs.processRun (x, block);
            for (int i = 0; i < block; ++i)
                ASSERT_EQ (x[i], expected[i]) << "delay " << delay << " sample " << n + i;
            n += block;
        }
    }
}
