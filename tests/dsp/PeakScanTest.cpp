// The peak scans: the largest magnitude wherever it lies among the lanes and the tail, and the pass that scales
// into a bus rounding each value as a multiply pass and an add pass do.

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

    // Values the finite scan leaves out lie at or above 32's pattern.
    for (const float bad : { 32.0f, -40.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN() })
    {
        std::vector<float> values (40, 0.5f);
        values[37] = bad;
        EXPECT_LT (PeakScan::peakOfBits (PeakScan::largestMagnitudeBits (values.data(), 40)), 0.0f) << bad;
    }
}

TEST (PeakScan, ScaleIntoBusMatchesMultiplyThenAdd)
{
    std::mt19937 rng (7);
    std::uniform_real_distribution<float> value (-2.0f, 2.0f);
    for (const int count : { 5, 16, 130 })
    {
        std::vector<float> work ((size_t) count), bus ((size_t) count);
        for (int i = 0; i < count; ++i)
        {
            work[(size_t) i] = value (rng);
            bus[(size_t) i] = value (rng);
        }
        const float gain = 0.6123f;
        auto expectedWork = work, expectedBus = bus;
        float peak = 0.0f;
        for (int i = 0; i < count; ++i)
        {
            expectedWork[(size_t) i] *= gain;
            expectedBus[(size_t) i] += expectedWork[(size_t) i];
            peak = std::max (peak, std::abs (expectedWork[(size_t) i]));
        }
        const auto bits = PeakScan::scaleIntoBus (work.data(), bus.data(), gain, count);
        EXPECT_EQ (work, expectedWork);
        EXPECT_EQ (bus, expectedBus);
        EXPECT_EQ (PeakScan::peakOfBits (bits), peak);
    }
}
