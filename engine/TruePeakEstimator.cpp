#include "engine/TruePeakEstimator.h"

#include <JuceHeader.h>
#include <algorithm>
#include <cmath>

namespace
{
struct Phases
{
    float taps[TruePeakEstimator::oversampling][TruePeakEstimator::tapsPerPhase] {};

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
                taps[p][j] = (float) (raw[j] / sum);
        }
    }
};
} // namespace

const float (&TruePeakEstimator::phases() noexcept)[oversampling][tapsPerPhase]
{
    static const Phases table;
    return table.taps;
}

TruePeakEstimator::TruePeakEstimator() noexcept
{
    phases(); // builds the shared table before any audio-thread use
}

float TruePeakEstimator::step (float x) noexcept
{
    const auto& taps = phases();
    history[position] = x;
    float peak = std::abs (x);
    for (int p = 0; p < oversampling; ++p)
    {
        float acc = 0.0f;
        int idx = position;
        for (int j = 0; j < tapsPerPhase; ++j)
        {
            acc += taps[p][j] * history[idx];
            idx = idx == 0 ? tapsPerPhase - 1 : idx - 1;
        }
        peak = std::max (peak, std::abs (acc));
    }
    position = (position + 1) % tapsPerPhase;
    return peak;
}

void TruePeakEstimator::reset() noexcept
{
    std::fill (std::begin (history), std::end (history), 0.0f);
    position = 0;
}
