#include "engine/TruePeakEstimator.h"

#include <JuceHeader.h>
#include <algorithm>
#include <cmath>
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

void TruePeakEstimator::reset() noexcept
{
    std::fill (std::begin (history), std::end (history), 0.0f);
    position = 0;
}
