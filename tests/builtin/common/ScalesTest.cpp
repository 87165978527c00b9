// Scale tables: the degrees each index yields, and the fallback to the chromatic scale.

#include "builtin/common/BuiltinScales.h"

#include <gtest/gtest.h>
#include <vector>

namespace
{
// Turns the degree table that scaleDegrees returns, a pointer plus a count through an
// out-parameter, into a vector, so that a scale is compared as a whole, length included. The first
// test runs every listed index through it, while the second reads the name tables and the major
// pentatonic directly.
std::vector<int> degreesOf (int scale)
{
    int count = -1;
    const int32_t* d = BuiltinScales::scaleDegrees (scale, count);
    return std::vector<int> (d, d + count);
}
} // namespace

TEST (BuiltinScales, EachIndexGivesItsDegrees)
{
    const std::vector<int> chromatic { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 };
    struct Case
    {
        int index;
        std::vector<int> degrees;
    };
    // Indices 0 to 4 have entries of their own. 5 is the first index past them, 99 lies far past
    // and -1 below, and all three must come back as the full chromatic scale.
    const Case cases[] {
        { 0, chromatic },
        { 1, { 0, 2, 4, 5, 7, 9, 11 } },
        { 2, { 0, 2, 3, 5, 7, 8, 10 } },
        { 3, { 0, 3, 5, 7, 10 } },
        { 4, { 0, 2, 4, 6, 8, 10 } },
        { 5, chromatic },
        { 99, chromatic },
        { -1, chromatic },
    };
    for (const auto& c : cases)
        EXPECT_EQ (degreesOf (c.index), c.degrees) << "scale index " << c.index;
}

TEST (BuiltinScales, NamesAndTheMajorPentatonic)
{
    EXPECT_STREQ (BuiltinScales::kScaleNames[3], "Pentatonic");
    EXPECT_STREQ (BuiltinScales::kScaleNames[4], "Whole Tone");
    EXPECT_STREQ (BuiltinScales::kRootNames[0], "C");
    EXPECT_STREQ (BuiltinScales::kRootNames[11], "B");
    EXPECT_EQ (std::vector<int> (std::begin (BuiltinScales::kPenMajor), std::end (BuiltinScales::kPenMajor)),
               (std::vector<int> { 0, 2, 4, 7, 9 }));
}
