// The search for the place where a grain continues what an overlap-add output holds: held audio built from a known
// signal, candidates read from the same signal at a known offset.
#include "playback/WaveformMatch.h"

#include <JuceHeader.h>
#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include <vector>

TEST (WaveformMatch, FindsWhereTheCandidateContinuesTheHeldAudio)
{
    constexpr int length = 1200, range = 200;
    juce::Random random (11);
    std::vector<float> noise (4000);
    for (auto& x : noise)
        x = random.nextFloat() - 0.5f;
    const auto noiseAt = [&] (int i) { return noise[(size_t) i]; };
    const auto toneAt = [] (int i) { return (float) std::sin (2.0 * juce::MathConstants<double>::pi * i / 50.0); };

    struct Case
    {
        const char* name;
        std::function<float (int)> signal;
        int offset;   // the offset at which the candidate's audio is the held audio's
        int expected; // the offset the search gives
        bool heldSilent = false;
    };
    const Case cases[] = {
        { "noise in place", noiseAt, 0, 0 },
        { "noise 37 on", noiseAt, 37, 37 },
        { "noise 150 back", noiseAt, -150, -150 },
        // A tone of period 50 lines up every 50 samples: 13, 63, -37, ... The nearest wins.
        { "tone", toneAt, 13, 13 },
        { "tone near a period", toneAt, 48, -2 },
        { "nothing held", noiseAt, 37, 0, true },
    };
    WaveformMatch match;
    match.prepare (length, range);
    for (const auto& c : cases)
    {
        // The held audio: the signal from sample 1000 on, summed from windows that add up to a ramp, as earlier
        // grains fading out leave it; the new grain's window rises over the overlap.
        std::vector<float> heldLeft (length), heldRight (length), heldWeight (length), window (length);
        for (int k = 0; k < length; ++k)
        {
            const float fading = c.heldSilent ? 0.0f : 1.0f - (float) k / length;
            heldWeight[(size_t) k] = fading;
            heldLeft[(size_t) k] = heldRight[(size_t) k] = fading * c.signal (1000 + k);
            window[(size_t) k] = (float) k / length;
        }
        std::vector<float> candidate (length + 2 * range);
        for (int j = 0; j < (int) candidate.size(); ++j)
            candidate[(size_t) j] = c.signal (1000 - range - c.offset + j);
        EXPECT_EQ (match.bestOffset (heldLeft.data(), heldRight.data(), heldWeight.data(), window.data(),
                                     candidate.data(), candidate.data(), length, range),
                   c.expected)
            << c.name;
    }
    // A search that does not fit the scratch leaves the grain where it is.
    std::vector<float> big (4000, 0.5f);
    EXPECT_EQ (match.bestOffset (big.data(), big.data(), big.data(), big.data(), big.data(), big.data(), length, range + 4), 0);
}
