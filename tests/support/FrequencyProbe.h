#pragma once
// Where a signal's energy sits in frequency, measured from the samples alone: the magnitude of a
// Hann-windowed DFT at any frequency, and the peak of that magnitude near a guess.

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace builtintest
{
/** |Σ w[n]·x[n]·e^(−jωn)| over the samples, with a Hann window w when `windowed`. */
inline double magnitudeAt (const std::vector<double>& x, double frequency, double rate, bool windowed = true)
{
    const double w = 2.0 * M_PI * frequency / rate;
    const std::complex<double> step (std::cos (w), -std::sin (w));
    std::complex<double> rot (1.0, 0.0), sum (0.0, 0.0);
    const double n = (double) x.size();
    for (size_t i = 0; i < x.size(); ++i)
    {
        const double weight = windowed ? 0.5 - 0.5 * std::cos (2.0 * M_PI * (double) i / n) : 1.0;
        sum += weight * x[i] * rot;
        rot *= step;
        if ((i & 1023) == 1023)
            rot /= std::abs (rot); // keeps the rotation on the unit circle over long runs
    }
    return std::abs (sum);
}

/** The frequency of the largest magnitude within ±`cents` of the guess: a 4-cent grid, a 1-cent
    grid around its best point, then a parabola through the best point and its neighbours. */
inline double peakNear (const std::vector<double>& x, double guess, double rate, double cents = 100.0, bool windowed = true)
{
    auto at = [&] (double c) { return magnitudeAt (x, guess * std::exp2 (c / 1200.0), rate, windowed); };
    double coarse = -cents, coarseBest = -1.0;
    for (double c = -cents; c <= cents; c += 4.0)
        if (const double m = at (c); m > coarseBest)
        {
            coarseBest = m;
            coarse = c;
        }
    double best = coarse, bestValue = -1.0;
    for (double c = coarse - 4.0; c <= coarse + 4.0; c += 1.0)
        if (const double m = at (c); m > bestValue)
        {
            bestValue = m;
            best = c;
        }
    const double a = at (best - 1.0), c = at (best + 1.0), d = a - 2.0 * bestValue + c;
    const double offset = d < 0.0 ? std::clamp (0.5 * (a - c) / d, -1.0, 1.0) : 0.0;
    return guess * std::exp2 ((best + offset) / 1200.0);
}

/** Cents from a frequency to a reference. */
inline double centsBetween (double frequency, double reference) { return 1200.0 * std::log2 (frequency / reference); }
} // namespace builtintest
