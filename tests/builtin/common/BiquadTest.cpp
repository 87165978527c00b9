// The cookbook biquad forms against their transfer functions evaluated in double precision.

#include "builtin/common/BuiltinFxBiquad.h"
#include "support/BuiltinTestSupport.h"

#include <complex>
#include <gtest/gtest.h>
#include <limits>

namespace
{
using cd = std::complex<double>;

/** |H(e^jω)| of the cookbook form with the warp and α = sin ω0/(2Q), built here from the
    published formulas rather than from the section's coefficients. */
double cookbookMagnitude (int form, double f0, double q, double dB, double sr, double f)
{
    const double w0 = 2.0 * M_PI * (f0 < 20.0 ? 20.0 : std::min (f0, 0.45 * sr)) / sr;
    const double c = std::cos (w0), alpha = std::sin (w0) / (2.0 * q), A = std::pow (10.0, dB / 40.0);
    const double r = 2.0 * std::sqrt (A) * alpha;
    double b[3], a[3];
    switch (form)
    {
        case 0: b[0] = (1 - c) / 2; b[1] = 1 - c; b[2] = (1 - c) / 2; a[0] = 1 + alpha; a[1] = -2 * c; a[2] = 1 - alpha; break;
        case 1: b[0] = (1 + c) / 2; b[1] = -(1 + c); b[2] = (1 + c) / 2; a[0] = 1 + alpha; a[1] = -2 * c; a[2] = 1 - alpha; break;
        case 2: b[0] = 1 + alpha * A; b[1] = -2 * c; b[2] = 1 - alpha * A; a[0] = 1 + alpha / A; a[1] = -2 * c; a[2] = 1 - alpha / A; break;
        case 3:
            b[0] = A * ((A + 1) - (A - 1) * c + r); b[1] = 2 * A * ((A - 1) - (A + 1) * c); b[2] = A * ((A + 1) - (A - 1) * c - r);
            a[0] = (A + 1) + (A - 1) * c + r; a[1] = -2 * ((A - 1) + (A + 1) * c); a[2] = (A + 1) + (A - 1) * c - r;
            break;
        default:
            b[0] = A * ((A + 1) + (A - 1) * c + r); b[1] = -2 * A * ((A - 1) + (A + 1) * c); b[2] = A * ((A + 1) + (A - 1) * c - r);
            a[0] = (A + 1) - (A - 1) * c + r; a[1] = 2 * ((A - 1) - (A + 1) * c); a[2] = (A + 1) - (A - 1) * c - r;
    }
    const cd z1 = std::polar (1.0, -2.0 * M_PI * f / sr), z2 = z1 * z1;
    return std::abs ((b[0] + b[1] * z1 + b[2] * z2) / (a[0] + a[1] * z1 + a[2] * z2));
}

} // namespace

TEST (BuiltinFxBiquad, EveryFormMatchesTheCookbookResponse)
{
    const double sr = 48000.0;
    for (int form = 0; form < 5; ++form)
        for (double f : { 60.0, 1000.0, 8000.0 })
        {
            BuiltinFxBiquad s;
            const double f0 = 1000.0, q = 0.9, dB = 6.0;
            switch (form)
            {
                case 0: s.setLowPass (f0, q, sr); break;
                case 1: s.setHighPass (f0, q, sr); break;
                case 2: s.setPeaking (f0, q, dB, sr); break;
                case 3: s.setLowShelf (f0, q, dB, sr); break;
                default: s.setHighShelf (f0, q, dB, sr);
            }
            const double expected = cookbookMagnitude (form, f0, q, dB, sr, f);
            EXPECT_NEAR (builtintest::sineGain ([&s] (float x) { return s.process (x); }, f, sr), expected, 2e-3 * std::max (1.0, expected)) << "form " << form << " at " << f;
        }
}

TEST (BuiltinFxBiquad, IdentityPassesBitsAndNonFiniteMemoriesRecover)
{
    BuiltinFxBiquad s;
    for (float x : { 0.1f, -1e-30f, 3e38f })
        EXPECT_EQ (s.process (x), x);

    s.setLowPass (1000.0, 0.7071, 48000.0);
    s.process (std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE (s.recover());
    EXPECT_EQ (s.z1, 0.0f);
    EXPECT_EQ (s.z2, 0.0f);
    s.process (1.0f);
    const float z1 = s.z1;
    EXPECT_FALSE (s.recover());
    EXPECT_EQ (s.z1, z1);
}

TEST (BuiltinFxBiquad, ASectionTurnedFlatPassesItsInputAndCannotBeDrivenToGrow)
{
    // A section that has been filtering passes its input exactly from the first sample after it
    // turns flat: the previous filter's memories do not leak into the output.
    BuiltinFxBiquad s;
    s.setLowShelf (100.0, 0.707, 9.0, 48000.0);
    juce::Random random (5);
    for (int i = 0; i < 1000; ++i)
        s.process (random.nextFloat() * 2.0f - 1.0f);
    s.setIdentity();
    for (float x : { 0.3f, -0.7f, 1.0f })
        EXPECT_EQ (s.process (x), x);

    // Coefficients set anew every sample, as a band gain automated at a block size of 1 sets
    // them, with the band flat now and then: identity coefficients over kept memories unbalanced
    // them, and the low shelf grew past 10^6 within a few hundred samples.
    const double frequencies[] = { 55, 95, 100, 105, 110, 115 };
    float peak = 0.0f;
    for (int i = 0; i < 48000; ++i)
    {
        if (random.nextFloat() < 0.05f)
            s.setIdentity();
        else
            s.setLowShelf (frequencies[random.nextInt (6)], 0.707, (random.nextFloat() - 0.5) * 18.0, 48000.0);
        peak = std::max (peak, std::abs (s.process (random.nextBool() ? 1.0f : -1.0f)));
    }
    EXPECT_LT (peak, 4.0f);
}
