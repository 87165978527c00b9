// The trapezoidal state-variable filter against the bilinear transform of its analog prototype.

#include "builtin/common/BuiltinSvf.h"

#include <complex>
#include <gtest/gtest.h>
#include <limits>

// Measures the filter's gain with steady sines and compares it with the prototype's magnitude,
// then drives the state to extremes. The caller derives g from the cutoff and the denominator from
// g and k, and hands both to every tick, so the two must belong together; the filter object itself
// carries the state that the second test inspects.
TEST (BuiltinSvf, BandAndLowPassMatchThePrewarpedPrototype)
{
    const double sr = 48000.0, fc = 1000.0;
    for (float k : { 0.125f, 0.7071f, 2.0f })
        for (double f : { 100.0, 1000.0, 6000.0 })
        {
            const float g = BuiltinSvf::gainFor ((float) fc, (float) sr);
            const float denominator = BuiltinSvf::denominatorFor (g, k);
            BuiltinSvf svf;
            double in = 0.0, bp = 0.0, lp = 0.0;
            for (int i = 0; i < 96000; ++i)
            {
                const float x = (float) std::sin (2.0 * M_PI * f * i / sr);
                const auto y = svf.tick (x, g, denominator);
                // The first second is left out so that the start-up transient has died away. The
                // second one holds whole cycles of each test frequency, so the root of the energy
                // ratio is the gain.
                if (i >= 48000)
                {
                    in += (double) x * x;
                    bp += (double) y.bandPass * y.bandPass;
                    lp += (double) y.lowPass * y.lowPass;
                }
            }
            // s = j·tan(πf/sr)/g maps the digital frequency onto the prototype H = 1/(s² + ks + 1).
            const std::complex<double> s (0.0, std::tan (M_PI * f / sr) / g);
            // At f = 1000 Hz s is j, s² + 1 cancels and both gains are 1/k, which is 8 for k =
            // 0.125. The tolerance grows with 1/k for that reason.
            const auto denominatorS = s * s + (double) k * s + 1.0;
            EXPECT_NEAR (std::sqrt (bp / in), std::abs (s / denominatorS), 3e-3 / k) << k << " at " << f;
            EXPECT_NEAR (std::sqrt (lp / in), std::abs (1.0 / denominatorS), 3e-3 / k) << k << " at " << f;
        }
}

TEST (BuiltinSvf, GuardedStatesStayBoundedAndNonFiniteStatesRecover)
{
    BuiltinSvf svf;
    const float g = BuiltinSvf::gainFor (1000.0f, 48000.0f);
    // The true argument selects the guarded tick, which must hold both states within ±8 even for
    // this input.
    svf.tick<true> (1e30f, g, BuiltinSvf::denominatorFor (g, 0.1f));
    EXPECT_LE (std::abs (svf.ic1), 8.0f);
    EXPECT_LE (std::abs (svf.ic2), 8.0f);

    // The plain tick lets the NaN into the state. recover() reports true when it had to clear
    // something, so the second call returns false.
    svf.tick (std::numeric_limits<float>::quiet_NaN(), g, BuiltinSvf::denominatorFor (g, 0.1f));
    EXPECT_TRUE (svf.recover());
    EXPECT_EQ (svf.ic1, 0.0f);
    EXPECT_EQ (svf.ic2, 0.0f);
    EXPECT_FALSE (svf.recover());
}
