// Audio thread: the coefficient setters, once per block; no allocation, no locks.
#include "builtin/common/BuiltinFxBiquad.h"

using BuiltinFxMath::warpFrequency;

namespace
{
/** tan(w0/2) of the cookbook's w0 = 2π·f/sr, the frequency held as the cookbook forms hold it. */
double prewarped (double frequency, double sampleRate) noexcept
{
    // At the 0.45·sr cap the angle is 0.45π, short of the tangent's pole at π/2, and g is about
    // 6.3.
    return std::tan (BuiltinFxMath::twoPi * 0.5 * warpFrequency (frequency, sampleRate) / sampleRate);
}
} // namespace

void BuiltinFxBiquad::store (double g, double k, double nm0, double nm1, double nm2) noexcept
{
    // Kept in double until stored; s1 and s2 are untouched, so a running filter carries on.
    const double d1 = 1.0 / (1.0 + g * (g + k));
    a1 = (float) d1;
    a2 = (float) (g * d1);
    a3 = (float) (g * g * d1);
    m0 = (float) nm0;
    m1 = (float) nm1;
    m2 = (float) nm2;
}

void BuiltinFxBiquad::setLowPass (double frequency, double q, double sampleRate) noexcept
{
    store (prewarped (frequency, sampleRate), 1.0 / q, 0.0, 0.0, 1.0);
}

void BuiltinFxBiquad::setHighPass (double frequency, double q, double sampleRate) noexcept
{
    const double k = 1.0 / q;
    // y = x − k·v1 − v2, the input less its band-pass and low-pass parts.
    store (prewarped (frequency, sampleRate), k, 1.0, -k, -1.0);
}

void BuiltinFxBiquad::setPeaking (double frequency, double q, double gainDb, double sampleRate) noexcept
{
    const double A = std::pow (10.0, gainDb / 40.0), k = 1.0 / (q * A);
    // At the centre v1 = x/k, so y = A²·x: +12 dB gives A ≈ 2 and a gain near 4.
    store (prewarped (frequency, sampleRate), k, 1.0, k * (A * A - 1.0), 0.0);
}

void BuiltinFxBiquad::setLowShelf (double frequency, double q, double gainDb, double sampleRate) noexcept
{
    const double A = std::pow (10.0, gainDb / 40.0), k = 1.0 / q;
    // At DC v1 = 0 and v2 = x, giving A²; far above, only m0·x remains. The √A puts half the
    // decibels at the frequency itself.
    store (prewarped (frequency, sampleRate) / std::sqrt (A), k, 1.0, k * (A - 1.0), A * A - 1.0);
}

void BuiltinFxBiquad::setHighShelf (double frequency, double q, double gainDb, double sampleRate) noexcept
{
    const double A = std::pow (10.0, gainDb / 40.0), k = 1.0 / q;
    // Mirrored: DC gives A² + (1 − A²) = 1, the top A².
    store (prewarped (frequency, sampleRate) * std::sqrt (A), k, A * A, k * (1.0 - A) * A, 1.0 - A * A);
}
