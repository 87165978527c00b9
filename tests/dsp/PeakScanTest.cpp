// The peak scans: the largest magnitude wherever it lies among the lanes and the tail, the slow scan that leaves
// out what is not finite or at least 32, and the pass that adds into a bus rounding each value as a multiply pass
// and an add pass do.

#include "dsp/PeakScan.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <vector>

TEST (PeakScan, LargestMagnitudeAtEveryPositionAndLength)
{
    for (const int count : { 1, 15, 16, 17, 31, 128, 133 })
        for (int at = 0; at < count; ++at)
        {
            std::vector<float> values ((size_t) count, 0.25f);
            values[(size_t) at] = -0.75f;
            EXPECT_EQ (PeakScan::peakOfBits (PeakScan::largestMagnitudeBits (values.data(), count)), 0.75f) << count << " at " << at;
        }
    EXPECT_EQ (PeakScan::largestMagnitudeBits (nullptr, 0), 0);

    // Values the finite scan leaves out lie at or above 32's pattern; scaled by a half, the finite ones come back in.
    const struct
    {
        float bad, halfPeak;
    } unusual[] = {
        { 32.0f, 16.0f },
        { -40.0f, 20.0f },
        { std::numeric_limits<float>::infinity(), 0.25f },
        { std::numeric_limits<float>::quiet_NaN(), 0.25f },
    };
    for (const auto& u : unusual)
    {
        std::vector<float> values (40, 0.5f);
        values[37] = u.bad;
        EXPECT_LT (PeakScan::peakOfBits (PeakScan::largestMagnitudeBits (values.data(), 40)), 0.0f) << u.bad;
        EXPECT_EQ (PeakScan::finitePeakOfScaled (values.data(), 1.0f, 40), 0.5f) << u.bad;
        EXPECT_EQ (PeakScan::finitePeakOfScaled (values.data(), 0.5f, 40), u.halfPeak) << u.bad;
    }
}

TEST (PeakScan, AddScaledMatchesMultiplyThenAdd)
{
    std::mt19937 rng (7);
    std::uniform_real_distribution<float> value (-2.0f, 2.0f);
    for (const int count : { 5, 16, 130 })
    {
        std::vector<float> values ((size_t) count), bus ((size_t) count);
        for (int i = 0; i < count; ++i)
        {
            values[(size_t) i] = value (rng);
            bus[(size_t) i] = value (rng);
        }
        const float gain = 0.6123f;
        auto expectedBus = bus;
        float peak = 0.0f;
        for (int i = 0; i < count; ++i)
        {
            const float scaled = values[(size_t) i] * gain;
            expectedBus[(size_t) i] += scaled;
            peak = std::max (peak, std::abs (scaled));
        }
        const auto bits = PeakScan::addScaled (values.data(), bus.data(), gain, count);
        EXPECT_EQ (bus, expectedBus);
        EXPECT_EQ (PeakScan::peakOfBits (bits), peak);
    }
}
