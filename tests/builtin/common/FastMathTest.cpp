// The polynomial exp2, log2, power, sine and cosine against double precision over their whole
// domains, in units of the float grid, and at the edges the devices lean on.

#include "builtin/common/BuiltinFastMath.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace fm = BuiltinFastMath;

namespace
{
/** Distance between the float near `exact` and the next one up. */
double ulpAt (double exact)
{
    const float f = (float) std::abs (exact);
    return (double) std::nextafter (f, std::numeric_limits<float>::infinity()) - (double) f;
}

/** Worst error in float steps of `approx` against `exact` over `count` points from `from` to `to`,
    spaced evenly or (with `logarithmic`) geometrically. */
template <typename Approx, typename Exact>
double worstUlps (Approx approx, Exact exact, double from, double to, int count, bool logarithmic = false)
{
    double worst = 0;
    for (int i = 0; i <= count; ++i)
    {
        const double a = (double) i / count;
        const float x = (float) (logarithmic ? from * std::pow (to / from, a) : from + (to - from) * a);
        const double want = exact ((double) x);
        worst = std::max (worst, std::abs ((double) approx (x) - want) / ulpAt (want));
    }
    return worst;
}
} // namespace

TEST (BuiltinFastMath, Exp2AndExpStayWithinAFewFloatStepsAndHoldTheirRange)
{
    EXPECT_LE (worstUlps (fm::exp2, [] (double x) { return std::exp2 (x); }, -126.0, 127.0, 400000), 3.0);
    EXPECT_LE (worstUlps (fm::exp2, [] (double x) { return std::exp2 (x); }, -1e-3, 1e-3, 20000), 1.0) << "near 0";
    EXPECT_LE (worstUlps (fm::exp, [] (double x) { return std::exp (x); }, -1.0, 1.0, 200000), 3.0);

    // The release coefficient of a follower, exp(-1/(t·sr)), lands on the float grid as the
    // library's does.
    for (double seconds : { 0.001, 0.04, 0.4, 2.4 })
    {
        const float y = -1.0f / ((float) seconds * 48000.0f);
        EXPECT_LE (std::abs ((double) fm::exp (y) - std::exp ((double) y)), 0.5 * ulpAt (1.0) + 1e-12) << seconds;
        EXPECT_LE (std::abs ((double) fm::expOfSmall (y) - std::exp ((double) y)), 0.5 * ulpAt (1.0) + 1e-12) << seconds;
    }

    EXPECT_LE (worstUlps (fm::expOfSmall, [] (double x) { return std::exp (x); }, -1.0 / 64, 1.0 / 64, 20000), 1.0);

    EXPECT_EQ (fm::exp2 (0.0f), 1.0f);
    EXPECT_EQ (fm::exp2 (-10.0f), std::ldexp (1.0f, -10));
    EXPECT_EQ (fm::exp2 (-1000.0f), std::ldexp (1.0f, -126)) << "held at the smallest normal";
    EXPECT_EQ (fm::exp2 (1000.0f), std::ldexp (1.0f, 127));
    EXPECT_TRUE (std::isnan (fm::exp2 (std::numeric_limits<float>::quiet_NaN())));
}

TEST (BuiltinFastMath, TanhKeepsItsRelativePrecisionFromZeroToSaturation)
{
    const auto exact = [] (double x) { return std::tanh (x); };
    EXPECT_LE (worstUlps (fm::tanh, exact, 1e-30, 20.0, 400000, true), 4.0);
    EXPECT_LE (worstUlps (fm::tanh, exact, -1e-30, -20.0, 400000, true), 4.0);
    EXPECT_LE (worstUlps (fm::tanh, exact, -3.0, 3.0, 200000), 4.0) << "through 0 and the knee";
    EXPECT_LE (worstUlps (fm::exp2Minus1, [] (double x) { return std::expm1 (x * M_LN2); }, 1e-30, 100.0, 200000, true), 4.0);
    EXPECT_LE (worstUlps (fm::exp2Minus1, [] (double x) { return std::expm1 (x * M_LN2); }, -1e-30, -100.0, 200000, true), 4.0);

    EXPECT_EQ (fm::tanh (0.0f), 0.0f);
    for (float x : { 30.0f, 1e6f, std::numeric_limits<float>::infinity() })
    {
        EXPECT_EQ (fm::tanh (x), 1.0f) << x;
        EXPECT_EQ (fm::tanh (-x), -1.0f) << x;
    }
    EXPECT_TRUE (std::isnan (fm::tanh (std::numeric_limits<float>::quiet_NaN())));
}

TEST (BuiltinFastMath, Log2AndPowOverEveryNormalFloat)
{
    // log2 in steps of the larger of its result and 1 (its absolute error near x = 1 is tiny).
    double worst = 0;
    for (int i = 0; i <= 400000; ++i)
    {
        const float x = (float) (1.2e-38 * std::pow (3.4e38 / 1.2e-38, i / 400000.0));
        const double want = std::log2 ((double) x);
        worst = std::max (worst, std::abs (fm::log2 (x) - want) / ulpAt (std::max (std::abs (want), 1.0)));
    }
    EXPECT_LE (worst, 2.0);
    EXPECT_LE (worstUlps (fm::log2, [] (double x) { return std::log2 (x); }, 0.5, 2.0, 100000), 4.0) << "around 1, relative";
    EXPECT_EQ (fm::log2 (1.0f), 0.0f);
    EXPECT_EQ (fm::log2 (0.25f), -2.0f);
    EXPECT_EQ (fm::log2 (1024.0f), 10.0f);

    // The Glue Compressor's law, (level/threshold)^-0.35, over 120 dB of levels above a threshold:
    // the rounding of y·log2 x, up to 7 here, costs a few steps more than exp2 alone.
    EXPECT_LE (worstUlps ([] (float r) { return fm::pow (r, -0.35f); }, [] (double r) { return std::pow (r, -0.35); }, 1.0, 1e6, 100000, true), 8.0);
}

TEST (BuiltinFastMath, SineAndCosine)
{
    // Relative from 0 up: a low filter coefficient 2·sin(π·f/sr) keeps its precision.
    EXPECT_LE (worstUlps (fm::sinSmall, [] (double x) { return std::sin (x); }, 1e-6, 1.5707963, 100000, true), 3.0);
    EXPECT_EQ (fm::sinSmall (0.0f), 0.0f);

    // In cycles, any phase: absolute error within two steps of the float grid at 1.
    double worst = 0;
    for (int i = 0; i <= 200000; ++i)
    {
        const float p = -3.0f + 6.0f * (float) i / 200000.0f;
        worst = std::max (worst, std::abs (fm::sinCycles (p) - std::sin (2 * M_PI * (double) p)));
    }
    EXPECT_LE (worst, 2 * ulpAt (1.0));
    for (float p : { 0.0f, 0.5f, 1.0f, -2.0f })
        EXPECT_NEAR (fm::sinCycles (p), 0.0f, 1e-7f) << p;
    EXPECT_EQ (fm::sinCycles (0.25f), 1.0f);
    EXPECT_EQ (fm::sinCycles (-0.25f), -1.0f);

    // Cosine from -π/2 to π, absolute, within three steps of the grid at 1 (the folding and the
    // cancellation near π/2, where the angle of a resonator does not hang on it); and near 0 and
    // π, where it does (read from 1 − |cos|), within half a step.
    worst = 0;
    for (int i = 0; i <= 200000; ++i)
    {
        const float x = -1.5707963f + 4.712389f * (float) i / 200000.0f;
        worst = std::max (worst, std::abs (fm::cosHalfTurn (x) - std::cos ((double) x)));
    }
    EXPECT_LE (worst, 3 * ulpAt (1.0));
    for (float x : { 1e-4f, 2.6e-3f, 0.0144f, 0.1f, 3.0f, 3.1f, 3.1415f })
        EXPECT_LE (std::abs ((double) fm::cosHalfTurn (x) - std::cos ((double) x)), 0.5 * ulpAt (1.0)) << x;
    EXPECT_EQ (fm::cosHalfTurn (0.0f), 1.0f);
}
