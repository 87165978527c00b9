// The rotating resonator: its impulse response against the two-pole closed form, its bound while
// it is retuned every sample, and recovery.

#include "builtin/common/BuiltinRotatingResonator.h"

#include <cmath>
#include <gtest/gtest.h>
#include <JuceHeader.h>
#include <limits>

using Resonator = BuiltinRotatingResonator<double>;

TEST (BuiltinRotatingResonator, ImpulseResponseIsTheDampedSinusoid)
{
    // h[n] = Rⁿ · sin((n + 1)θ) / sin θ, as for y = x + 2R cos θ y1 − R² y2; over a second for a
    // 20 Hz pole near the unit circle.
    struct Case { double radius, theta; int samples; };
    const Case cases[] = { { 0.5, 0.3, 200 }, { 0.9, 2.5, 200 }, { 0.999, 0.01, 4000 }, { 0.99999, 2.0 * M_PI * 20.0 / 48000.0, 48000 } };
    for (const auto& c : cases)
    {
        Resonator res;
        const auto pole = Resonator::Pole::at (c.radius, c.theta);
        double worst = 0.0;
        for (int n = 0; n < c.samples; ++n)
        {
            const double y = res.step (n == 0 ? 1.0 : 0.0, pole);
            const double expected = std::pow (c.radius, n) * std::sin ((n + 1) * c.theta) / std::sin (c.theta);
            worst = std::max (worst, std::abs (y - expected) / (1.0 + std::abs (expected)));
        }
        EXPECT_LT (worst, 1e-9) << "R " << c.radius << " θ " << c.theta;
    }
}

TEST (BuiltinRotatingResonator, StaysWithinItsBoundWhileRetunedEverySample)
{
    // |v| ≤ Σ Rᵏ·|x| ≤ max|x| / (1 − R) whatever θ does, so y ≤ (1 + |cot θ|)·max|x| / (1 − R).
    juce::Random random (5);
    const double radius = 0.999999, lowest = 0.002;
    Resonator res;
    double worst = 0.0;
    for (int n = 0; n < 200000; ++n)
    {
        const double theta = lowest + (M_PI - 2 * lowest) * random.nextDouble();
        const double x = 2.0 * random.nextDouble() - 1.0;
        res.step (x, Resonator::Pole::at (radius, theta));
        worst = std::max (worst, std::hypot (res.re, res.im));
    }
    EXPECT_LE (worst, 1.0 / (1.0 - radius));
}

TEST (BuiltinRotatingResonator, RecoverClearsANonFiniteState)
{
    Resonator res;
    const auto pole = Resonator::Pole::at (0.9, 0.5);
    res.step (std::numeric_limits<double>::infinity(), pole);
    res.step (0.0, pole);
    EXPECT_TRUE (res.recover());
    EXPECT_EQ (res.step (0.0, pole), 0.0);
    EXPECT_FALSE (res.recover());
}
