// Audio thread: the coefficient setters, once per block; no allocation, no locks.
#include "builtin/common/BuiltinFxBiquad.h"

using BuiltinFxMath::twoPi;
using BuiltinFxMath::warpFrequency;

void BuiltinFxBiquad::store (double nb0, double nb1, double nb2, double na0, double na1, double na2) noexcept
{
    b0 = (float) (nb0 / na0);
    b1 = (float) (nb1 / na0);
    b2 = (float) (nb2 / na0);
    a1 = (float) (na1 / na0);
    a2 = (float) (na2 / na0);
}

void BuiltinFxBiquad::setLowPass (double frequency, double q, double sampleRate) noexcept
{
    const double w0 = twoPi * warpFrequency (frequency, sampleRate) / sampleRate;
    const double c = std::cos (w0), alpha = std::sin (w0) / (2.0 * q);
    store ((1.0 - c) / 2.0, 1.0 - c, (1.0 - c) / 2.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

void BuiltinFxBiquad::setHighPass (double frequency, double q, double sampleRate) noexcept
{
    const double w0 = twoPi * warpFrequency (frequency, sampleRate) / sampleRate;
    const double c = std::cos (w0), alpha = std::sin (w0) / (2.0 * q);
    store ((1.0 + c) / 2.0, -(1.0 + c), (1.0 + c) / 2.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

void BuiltinFxBiquad::setPeaking (double frequency, double q, double gainDb, double sampleRate) noexcept
{
    const double w0 = twoPi * warpFrequency (frequency, sampleRate) / sampleRate;
    const double c = std::cos (w0), alpha = std::sin (w0) / (2.0 * q);
    const double A = std::pow (10.0, gainDb / 40.0);
    store (1.0 + alpha * A, -2.0 * c, 1.0 - alpha * A, 1.0 + alpha / A, -2.0 * c, 1.0 - alpha / A);
}

void BuiltinFxBiquad::setLowShelf (double frequency, double q, double gainDb, double sampleRate) noexcept
{
    const double w0 = twoPi * warpFrequency (frequency, sampleRate) / sampleRate;
    const double c = std::cos (w0), alpha = std::sin (w0) / (2.0 * q);
    const double A = std::pow (10.0, gainDb / 40.0), r = 2.0 * std::sqrt (A) * alpha;
    store (A * ((A + 1.0) - (A - 1.0) * c + r),
           2.0 * A * ((A - 1.0) - (A + 1.0) * c),
           A * ((A + 1.0) - (A - 1.0) * c - r),
           (A + 1.0) + (A - 1.0) * c + r,
           -2.0 * ((A - 1.0) + (A + 1.0) * c),
           (A + 1.0) + (A - 1.0) * c - r);
}

void BuiltinFxBiquad::setHighShelf (double frequency, double q, double gainDb, double sampleRate) noexcept
{
    const double w0 = twoPi * warpFrequency (frequency, sampleRate) / sampleRate;
    const double c = std::cos (w0), alpha = std::sin (w0) / (2.0 * q);
    const double A = std::pow (10.0, gainDb / 40.0), r = 2.0 * std::sqrt (A) * alpha;
    store (A * ((A + 1.0) + (A - 1.0) * c + r),
           -2.0 * A * ((A - 1.0) + (A + 1.0) * c),
           A * ((A + 1.0) + (A - 1.0) * c - r),
           (A + 1.0) - (A - 1.0) * c + r,
           2.0 * ((A - 1.0) - (A + 1.0) * c),
           (A + 1.0) - (A - 1.0) * c - r);
}
