#pragma once
// What the second family's device tests share: stereo signals in double precision, running a
// device over one in blocks, and comparing it with a model written from the device's formulas.

#include "support/BuiltinTestSupport.h"

#include <functional>

namespace effects2test
{
/** Two channels of samples, [channel][frame]. */
using Stereo = std::vector<std::vector<double>>;

/** Uncorrelated uniform noise on both channels, in ±amplitude. */
inline Stereo noise (int frames, double amplitude = 0.8, int seed = 7)
{
    juce::Random random (seed);
    Stereo s (2, std::vector<double> ((size_t) frames));
    for (auto& ch : s)
        for (auto& v : ch)
            v = amplitude * (2.0 * random.nextFloat() - 1.0);
    return s;
}

/** A unit impulse at frame 0 on both channels. */
inline Stereo impulse (int frames)
{
    Stereo s (2, std::vector<double> ((size_t) frames, 0.0));
    s[0][0] = s[1][0] = 1.0;
    return s;
}

/** The device's output for the input, run in blocks of `block` frames. */
inline Stereo process (juce::AudioProcessor& device, const Stereo& input, int block = 512)
{
    auto buffer = builtintest::toBuffer (input);
    builtintest::run (device, buffer, block);
    Stereo out (2, std::vector<double> ((size_t) buffer.getNumSamples()));
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            out[(size_t) ch][(size_t) i] = buffer.getSample (ch, i);
    return out;
}

/** The input as the device sees it: each sample rounded to float. */
inline Stereo asFloat (Stereo s)
{
    for (auto& ch : s)
        for (auto& v : ch)
            v = (float) v;
    return s;
}

inline double maxDifference (const Stereo& a, const Stereo& b)
{
    double worst = 0.0;
    for (size_t ch = 0; ch < 2; ++ch)
        for (size_t i = 0; i < a[ch].size(); ++i)
            worst = std::max (worst, std::abs (a[ch][i] - b[ch][i]));
    return worst;
}

/** Largest |sample| over both channels. */
inline double peakOf (const Stereo& s)
{
    double m = 0.0;
    for (const auto& ch : s)
        for (double x : ch)
            m = std::max (m, std::abs (x));
    return m;
}

/** A parameter's plain value as the device holds it (snapped to its interval), by ID. */
using Reader = std::function<double (const char*)>;

inline Reader readerOf (juce::AudioProcessor& device)
{
    return [&device] (const char* id) {
        auto* p = builtintest::param (device, id);
        return p == nullptr ? 0.0 : (double) p->convertFrom0to1 (p->getValue());
    };
}

/** Mid/side width in double precision: mid ± w·side. */
inline void widen (double& l, double& r, double w)
{
    const double mid = 0.5 * (l + r), side = 0.5 * w * (l - r);
    l = mid + side;
    r = mid - side;
}

inline double onePole (double frequency, double rate) { return std::exp (-2.0 * M_PI * frequency / rate); }
inline double dbGain (double dB) { return std::pow (10.0, dB / 20.0); }
} // namespace effects2test
