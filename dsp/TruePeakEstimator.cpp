#include "dsp/TruePeakEstimator.h"

#include <JuceHeader.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace
{
struct Phases
{
    float taps[TruePeakEstimator::tapsPerPhase][TruePeakEstimator::oversampling] {};

    // 4x oversampling of a Blackman-windowed sinc cut at the original Nyquist, each phase normalised to unity gain
    // at DC.
    Phases()
    {
        constexpr int over = TruePeakEstimator::oversampling, perPhase = TruePeakEstimator::tapsPerPhase;
        constexpr int total = over * perPhase;
        const double pi = juce::MathConstants<double>::pi;
        const double centre = (total - 1) / 2.0;
        for (int p = 0; p < over; ++p)
        {
            double sum = 0.0;
            double raw[perPhase];
            for (int j = 0; j < perPhase; ++j)
            {
                const int n = p + over * j;
                const double t = (n - centre) / over;
                const double sinc = std::abs (t) < 1e-12 ? 1.0 : std::sin (pi * t) / (pi * t);
                const double w = 0.42 - 0.5 * std::cos (2.0 * pi * (n + 0.5) / total) + 0.08 * std::cos (4.0 * pi * (n + 0.5) / total);
                raw[j] = sinc * w;
                sum += raw[j];
            }
            for (int j = 0; j < perPhase; ++j)
                taps[j][p] = (float) (raw[j] / sum);
        }
    }
};
} // namespace

const float (&TruePeakEstimator::taps() noexcept)[tapsPerPhase][oversampling]
{
    static const Phases table;
    return table.taps;
}

TruePeakEstimator::TruePeakEstimator() noexcept
{
    taps(); // builds the shared table before any audio-thread use
}

float TruePeakEstimator::step (float x) noexcept
{
    const auto& t = taps();
    // The newest sample sits at `position`, the one before it at position + 1, and so on.
    position = position == 0 ? tapsPerPhase - 1 : position - 1;
    history[position] = x;
    history[position + tapsPerPhase] = x;
    const float* h = history + position;
    // The four sums side by side in one vector register, each added up tap by tap.
    using Lanes = float __attribute__ ((vector_size (oversampling * sizeof (float))));
    Lanes acc {};
    for (int j = 0; j < tapsPerPhase; ++j)
    {
        Lanes tap;
        std::memcpy (&tap, t[j], sizeof (tap));
        acc += tap * h[j];
    }
    float peak = std::abs (x);
    for (int p = 0; p < oversampling; ++p)
        peak = std::max (peak, std::abs ((float) acc[p]));
    return peak;
}

float TruePeakEstimator::run (const float* samples, int count) noexcept
{
    const auto& t = taps();
    constexpr int chunk = 64, before = tapsPerPhase - 1, width = 4;
    using Lanes = float __attribute__ ((vector_size (width * sizeof (float))));
    using Bits = int32_t __attribute__ ((vector_size (width * sizeof (int32_t))));
    const auto magnitude = [] (Lanes v) noexcept { return (Lanes) ((Bits) v & 0x7fffffff); };
    // std::max's rule lane by lane: the first unless it is less than the second, so a NaN second never wins.
    const auto larger = [] (Lanes a, Lanes b) noexcept { return a < b ? b : a; };

    float largest = 0.0f;
    for (int start = 0; start < count; start += chunk)
    {
        const int c = std::min (chunk, count - start);
        const float* x = samples + start;
        // The samples before the chunk, oldest first, then the chunk: sample i's tap j reads line[before + i - j].
        float line[before + chunk];
        for (int j = 0; j < before; ++j)
            line[before - 1 - j] = history[position + j];
        std::memcpy (line + before, x, (size_t) c * sizeof (float));

        // Four samples side by side, each phase's sum added tap by tap from the newest as step() adds it.
        Lanes most {};
        int i = 0;
        for (; i + width <= c; i += width)
        {
            Lanes acc[oversampling] {};
            for (int j = 0; j < tapsPerPhase; ++j)
            {
                Lanes h;
                std::memcpy (&h, line + before + i - j, sizeof (h));
                for (int p = 0; p < oversampling; ++p)
                    acc[p] += t[j][p] * h;
            }
            Lanes peak;
            std::memcpy (&peak, x + i, sizeof (peak));
            peak = magnitude (peak);
            for (int p = 0; p < oversampling; ++p)
                peak = larger (peak, magnitude (acc[p]));
            most = larger (most, peak);
        }
        for (int k = 0; k < width; ++k)
            largest = std::max (largest, (float) most[k]);
        for (; i < c; ++i)
        {
            float acc[oversampling] {};
            for (int j = 0; j < tapsPerPhase; ++j)
                for (int p = 0; p < oversampling; ++p)
                    acc[p] += t[j][p] * line[before + i - j];
            float peak = std::abs (x[i]);
            for (int p = 0; p < oversampling; ++p)
                peak = std::max (peak, std::abs (acc[p]));
            largest = std::max (largest, peak);
        }

        // The history as step() leaves it: the newest sample at `position`, each written twice.
        position = 0;
        for (int j = 0; j < tapsPerPhase; ++j)
            history[j] = history[j + tapsPerPhase] = line[before + c - 1 - j];
    }
    return largest;
}

void TruePeakEstimator::reset() noexcept
{
    std::fill (std::begin (history), std::end (history), 0.0f);
    position = 0;
}
