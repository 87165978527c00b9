#pragma once
// Peaks of sample runs read from the magnitudes' bit patterns, alone or in the same pass that applies a gain and
// adds the result into a bus. Pure functions: any thread, no allocation.
//
// A magnitude's bit pattern (the sign bit cleared) orders as the magnitude does, infinity and NaN above every
// finite one, and compares the same as a signed integer, which the baseline vector instructions take (they have
// no unsigned 32-bit maximum). The largest pattern of a run is found without branches in several independent
// lanes, so that each vector maximum does not wait on the one before it.

#include <cmath>
#include <cstdint>
#include <cstring>

namespace PeakScan
{
/** The bit pattern of 32.0f: a largest pattern below it is a finite peak below 32. */
constexpr int32_t bitsOf32 = 0x42000000;

/** The lanes each pass keeps: four vectors of four. */
constexpr int lanes = 16;

inline int32_t magnitudeBits (float x) noexcept
{
    int32_t bits;
    std::memcpy (&bits, &x, sizeof (bits));
    return bits & 0x7fffffff;
}

inline int32_t largerOf (int32_t a, int32_t b) noexcept { return a > b ? a : b; }

inline int32_t largestOfLanes (const int32_t (&largest)[lanes]) noexcept
{
    int32_t result = 0;
    for (int j = 0; j < lanes; ++j)
        result = largerOf (result, largest[j]);
    return result;
}

/** The largest magnitude bit pattern of values[0 .. count - 1] (0 for none). */
inline int32_t largestMagnitudeBits (const float* values, int count) noexcept
{
    int32_t largest[lanes] {};
    int i = 0;
    for (; i + lanes <= count; i += lanes)
        for (int j = 0; j < lanes; ++j)
            largest[j] = largerOf (largest[j], magnitudeBits (values[i + j]));
    for (; i < count; ++i)
        largest[0] = largerOf (largest[0], magnitudeBits (values[i]));
    return largestOfLanes (largest);
}

/** Adds values[0 .. count - 1] times gain into bus; returns the largest magnitude bit pattern of the scaled values.
    Each value is rounded once by the multiply and once by the add, as a multiply pass followed by an add pass
    rounds it. values and bus must not overlap. */
inline int32_t addScaled (const float* __restrict values, float* __restrict bus, float gain, int count) noexcept
{
    int32_t largest[lanes] {};
    int i = 0;
    for (; i + lanes <= count; i += lanes)
        for (int j = 0; j < lanes; ++j)
        {
            const float v = values[i + j] * gain;
            bus[i + j] += v;
            largest[j] = largerOf (largest[j], magnitudeBits (v));
        }
    for (; i < count; ++i)
    {
        const float v = values[i] * gain;
        bus[i] += v;
        largest[0] = largerOf (largest[0], magnitudeBits (v));
    }
    return largestOfLanes (largest);
}

/** The largest magnitude below 32 among the finite values[i] * gain (0 for none): the slow scan, for a run whose
    largest pattern is not below 32's. */
inline float finitePeakOfScaled (const float* values, float gain, int count) noexcept
{
    float peak = 0.0f;
    for (int i = 0; i < count; ++i)
    {
        const float m = std::abs (values[i] * gain);
        if (std::isfinite (m) && m < 32.0f && m > peak)
            peak = m;
    }
    return peak;
}

/** The peak for a largest bit pattern below that of 32 (the value it is the pattern of); -1 for one at or above. */
inline float peakOfBits (int32_t largest) noexcept
{
    if (largest >= bitsOf32)
        return -1.0f;
    float peak;
    std::memcpy (&peak, &largest, sizeof (peak));
    return peak;
}
} // namespace PeakScan
