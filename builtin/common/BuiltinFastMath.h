#pragma once
// Single-precision exp2, log2, power, tanh, sine and cosine for the per-sample gain and coefficient work
// of the built-in devices: short polynomials with no library call and no branch, so that they
// inline into the sample loops and vectorise. Their range folding is arithmetic (absolute values
// and signs) rather than choices, so that a loop over them runs side by side without the compiler
// having to assume that floating-point operations never trap. Pure functions: any thread, no
// allocation.
//
// Each polynomial is a near-minimax fit accurate to 1e-8 or better on its interval; what remains
// is float rounding, a few units in the last place of the result over the stated domains (tested
// against double precision in tests/builtin/common/FastMathTest.cpp).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace BuiltinFastMath
{
namespace detail
{
inline std::uint32_t bitsOf (float x) noexcept
{
    std::uint32_t b;
    std::memcpy (&b, &x, sizeof b);
    return b;
}

inline float floatOf (std::uint32_t b) noexcept
{
    float x;
    std::memcpy (&x, &b, sizeof x);
    return x;
}

/** 1.5·2^23: a float of magnitude below 2^22 added to it lands where one unit is 1, so the sum
    holds the float rounded to the nearest integer, in its low mantissa bits. */
constexpr float roundingShifter = 12582912.0f;

/** sin(x)/x as a polynomial in x², for |x| ≤ π/2. */
inline float sinOverX (float x2) noexcept
{
    return 0.999999995698809f
         + x2 * (-0.16666657947846003f + x2 * (0.008333050170671713f + x2 * (-0.00019809017408672534f + x2 * 2.6051076353148876e-06f)));
}
} // namespace detail

namespace detail
{
/** The parts of 2^x for x held to -126..127: the power of two of the nearest whole number, and
    2^f − 1 for the fraction f (-0.5..0.5) that remains, without the cancellation of forming 2^f
    first (so that it keeps its relative precision as f goes to 0). */
inline void exp2Parts (float x, float& power, float& fractionMinus1) noexcept
{
    x = std::min (std::max (x, -126.0f), 127.0f);
    const float shifted = x + roundingShifter;
    const float whole = shifted - roundingShifter;
    const float f = x - whole;
    const std::uint32_t exponent = bitsOf (shifted) - bitsOf (roundingShifter) + 127u;
    fractionMinus1 = f * (0.6931472067028321f
                   + f * (0.24022650922288827f
                   + f * (0.055503272266709675f
                   + f * (0.009618056678525952f
                   + f * (0.0013400428177411338f
                   + f * 0.00015461444696478693f)))));
    power = floatOf (exponent << 23);
}
} // namespace detail

/** 2^x. x is held to -126..127 first, so that the result is always a normal float (about
    1.2e-38 at the low end, 1.7e38 at the high one); a NaN gives NaN. Near x = 0 the result is as
    close to 1 as the float grid allows, which keeps one-pole coefficients exp(-small) exact. */
inline float exp2 (float x) noexcept
{
    float power, q;
    detail::exp2Parts (x, power, q);
    return (1.0f + q) * power;
}

/** 2^x − 1, as precise relative to its result near x = 0 as elsewhere; held as exp2 is (down to
    about −1 at the low end); a NaN gives NaN. */
inline float exp2Minus1 (float x) noexcept
{
    float power, q;
    detail::exp2Parts (x, power, q);
    return power * q + (power - 1.0f);
}

/** tanh(x) = (e^2x − 1)/(e^2x + 1) through exp2Minus1: within a few steps of the float grid of
    its result for every x (relative down to 0, so quiet signals keep their detail through a
    soft clipper), exactly ±1 far out, NaN for NaN. */
inline float tanh (float x) noexcept
{
    const float m = exp2Minus1 (2.8853900817779268f * x); // 2·log2 e
    return m / (m + 2.0f);
}

/** exp(x) for |x| ≤ 1/64 by the first five terms of its series, as precise as exp2 there but with a shorter chain of
    operations, for a coefficient that a recursion needs again at once (a follower's release that depends on its own
    state). */
inline float expOfSmall (float x) noexcept
{
    return 1.0f + x * (1.0f + x * (0.5f + x * (0.16666666666666666f + x * 0.041666666666666664f)));
}

/** log2(x) for a positive, finite, normal x; other inputs give meaningless values. */
inline float log2 (float x) noexcept
{
    // Split x into 2^e · m with m in [√½, √2), so that t = (m − 1)/(m + 1) stays within ±0.172
    // and ln m = t·P(t²) converges fast.
    constexpr std::uint32_t sqrtHalf = 0x3f3504f3u;
    const std::uint32_t offset = detail::bitsOf (x) - sqrtHalf;
    const float e = (float) ((std::int32_t) offset >> 23);
    const float m = detail::floatOf ((offset & 0x007fffffu) + sqrtHalf);
    const float t = (m - 1.0f) / (m + 1.0f);
    const float t2 = t * t;
    const float lnM = t * (1.9999999986313182f + t2 * (0.6666681533815036f + t2 * (0.39974850517846394f + t2 * 0.2992439046944432f)));
    return e + lnM * 1.4426950408889634f;
}

/** x^y = 2^(y·log2 x) for a positive, finite, normal x; the result is held as exp2 holds it.
    Rounding y·log2 x adds a relative error of about |y·log2 x|·4e-8 to exp2's. */
inline float pow (float x, float y) noexcept { return exp2 (y * log2 (x)); }

/** exp(x), with exp2's limits (x within about -87..88). Rounding x·log2 e adds a relative error
    of about |x|·6e-8 to exp2's, nothing near 0. */
inline float exp (float x) noexcept { return exp2 (x * 1.4426950408889634f); }

/** sin(x) for |x| ≤ π/2, with a small relative error down to x = 0 (so 2·sin(π·f/sr) stays
    exact for low frequencies). */
inline float sinSmall (float x) noexcept { return x * detail::sinOverX (x * x); }

/** sin(2π·p) for a phase p in cycles, |p| < 2^22; never beyond ±1 by more than float rounding
    of the polynomial (it gives exactly ±1 at a quarter cycle). */
inline float sinCycles (float p) noexcept
{
    const float r = p - ((p + detail::roundingShifter) - detail::roundingShifter); // -0.5..0.5
    // Beyond a quarter cycle the sine of r is that of ±0.5 − r: q = ±(0.25 − ||r| − 0.25|), with
    // the sign of r. Near 0 that costs q its last bits relative to r, within a step at 1 in q.
    const float q = std::copysign (0.25f - std::abs (std::abs (r) - 0.25f), r);
    const float q2 = q * q;
    return q * (6.283185280154406f + q2 * (-41.341680613346526f + q2 * (81.60247636892599f + q2 * (-76.58117264431291f + q2 * 39.759827085753734f))));
}

/** cos(x) for -π/2 ≤ x ≤ π. Near 0 and near π the result keeps its full precision, where the
    angle of a resonator is read from it. */
inline float cosHalfTurn (float x) noexcept
{
    constexpr float halfPi = 1.5707963267948966f;
    // d = x up to π/2 and π − x beyond, where cos x = −cos(π − x); the sign of the result is
    // that of π/2 − x.
    const float side = halfPi - x;
    const float d = halfPi - std::abs (side);
    const float d2 = d * d;
    const float c = 0.999999999779154f
                  + d2 * (-0.4999999935543787f
                  + d2 * (0.04166663615972344f
                  + d2 * (-0.0013888360284403031f
                  + d2 * (2.4760109673014384e-05f
                  + d2 * -2.6050657489148826e-07f))));
    return std::copysign (c, side);
}
} // namespace BuiltinFastMath
