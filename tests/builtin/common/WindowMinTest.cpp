// The running minimum of the limiter against a brute-force minimum.

#include "builtin/common/BuiltinWindowMin.h"

#include <JuceHeader.h>
#include <gtest/gtest.h>

// Pushes seeded random values with a window length that changes on every call, and compares each
// result with the minimum over the tail of the full history.
TEST (BuiltinWindowMin, MatchesABruteForceMinimumForAnyWindow)
{
    BuiltinWindowMin window;
    window.prepare (50);
    juce::Random random (3);
    std::vector<float> history;
    for (int i = 0; i < 5000; ++i)
    {
        const float v = random.nextFloat();
        const int w = 1 + random.nextInt (60);
        history.push_back (v);
        const float got = window.push (v, w);
        // A request of 57 covers only 20 values when 20 have been pushed, and 50, the prepared
        // length, later on.
        const int span = std::min ({ w, 50, (int) history.size() });
        const float expected = *std::min_element (history.end() - span, history.end());
        ASSERT_EQ (got, expected) << i << " window " << w;
    }
}
