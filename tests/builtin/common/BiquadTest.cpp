// The cookbook biquad forms against their transfer functions evaluated in double precision.

#include "builtin/common/BuiltinFxBiquad.h"
#include "support/BuiltinTestSupport.h"

#include <algorithm>
#include <complex>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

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

namespace
{
void setForm (BuiltinFxBiquad& s, int form, double f0, double q, double dB, double sr)
{
    switch (form)
    {
        case 0: s.setLowPass (f0, q, sr); break;
        case 1: s.setHighPass (f0, q, sr); break;
        case 2: s.setPeaking (f0, q, dB, sr); break;
        case 3: s.setLowShelf (f0, q, dB, sr); break;
        default: s.setHighShelf (f0, q, dB, sr);
    }
}
} // namespace

TEST (BuiltinFxBiquad, EveryFormMatchesTheCookbookResponseWithinAHundredthOfADecibel)
{
    // The section's response, read from its impulse response, against the cookbook's transfer
    // function, over the settings the devices reach (the frequency held at 20 Hz and 0.45·sr),
    // at three rates and at frequencies across the band.
    struct Setting { double f0, q, dB; };
    const Setting settings[] = { { 20, 0.7, 12 }, { 100, 0.1, -15 }, { 1000, 18, 15 }, { 1000, 0.9, 6 },
                                 { 8000, 3, -24 }, { 19000, 0.71, 9 }, { 30000, 1, 6 }, { 5, 2, -6 } };
    constexpr int length = 1 << 16;
    std::vector<float> impulse ((size_t) length);
    for (int form = 0; form < 5; ++form)
        for (const auto& [f0, q, dB] : settings)
            for (const double sr : { 44100.0, 48000.0, 96000.0 })
            {
                BuiltinFxBiquad s;
                setForm (s, form, f0, q, dB, sr);
                for (int i = 0; i < length; ++i)
                    impulse[(size_t) i] = s.process (i == 0 ? 1.0f : 0.0f);
                const double held = std::clamp (f0, 20.0, 0.45 * sr);
                for (const double f : { 30.0, 0.5 * held, held, 1.7 * held, 1000.0, 10000.0, 0.4 * sr })
                {
                    if (f >= 0.5 * sr)
                        continue;
                    cd h = 0.0;
                    const cd turn = std::polar (1.0, -2.0 * M_PI * f / sr);
                    cd z = 1.0;
                    for (int i = 0; i < length; ++i, z *= turn)
                        h += (double) impulse[(size_t) i] * z;
                    const double expected = cookbookMagnitude (form, f0, q, dB, sr, f);
                    const auto where = "form " + std::to_string (form) + " at " + std::to_string (f0) + " Hz, q " + std::to_string (q)
                                     + ", " + std::to_string (dB) + " dB, rate " + std::to_string (sr) + ", read at " + std::to_string (f);
                    if (expected > 1e-3)
                        EXPECT_NEAR (20.0 * std::log10 (std::abs (h)), 20.0 * std::log10 (expected), 0.01) << where;
                    else
                        EXPECT_NEAR (std::abs (h), expected, 1e-5) << where;
                }
            }
}

TEST (BuiltinFxBiquad, EveryFormStaysBoundedWithItsSettingsMovedEverySample)
{
    // Automation at a block size of 1 sets a section anew before every sample. Over full-scale
    // input, with its frequency, Q and gain drawn at random for every sample (and sometimes only
    // nudged, and sometimes flat), no form may rise past +40 dB of the input: a direct form with
    // its memories kept reached 3e38 and then infinity so.
    orvantix::platform::ScopedFlushToZero flushToZero;
    juce::Random random (11);
    for (int form = 0; form < 5; ++form)
        for (const double sr : { 48000.0, 96000.0 })
        {
            BuiltinFxBiquad s;
            double f0 = 1000, q = 1, dB = 0;
            float peak = 0.0f;
            for (int i = 0; i < 96000; ++i)
            {
                if (random.nextInt (4) == 0)
                {
                    f0 = 20.0 * std::pow (1000.0, random.nextDouble());
                    q = 0.1 + 17.9 * random.nextDouble();
                    dB = 30.0 * random.nextDouble() - 15.0;
                }
                else
                {
                    f0 = std::clamp (f0 * std::pow (2.0, 0.5 * random.nextDouble() - 0.25), 20.0, 20000.0);
                    q = std::clamp (q * std::pow (2.0, random.nextDouble() - 0.5), 0.1, 18.0);
                }
                if (random.nextInt (50) == 0)
                    s.setIdentity();
                else
                    setForm (s, form, f0, q, dB, sr);
                const float y = s.process (random.nextBool() ? 1.0f : -1.0f);
                ASSERT_TRUE (std::isfinite (y)) << "form " << form << " at sample " << i;
                peak = std::max (peak, std::abs (y));
            }
            EXPECT_LE (peak, 100.0f) << "form " << form << " rate " << sr;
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
    EXPECT_EQ (s.s1, 0.0f);
    EXPECT_EQ (s.s2, 0.0f);
    s.process (1.0f);
    const float s1 = s.s1;
    EXPECT_FALSE (s.recover());
    EXPECT_EQ (s.s1, s1);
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
