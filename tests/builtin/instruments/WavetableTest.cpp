// Wavetable against a double-precision model of its voice (the phase in single precision, as the
// device advances it), the morph's end points by their harmonics, the cutoff against the
// one-pole's closed form, the warp, release, bounds and state.
#include "builtin/instruments/BuiltinWavetableProcessor.h"
#include "builtin/instruments/InstrumentTestSupport.h"
#include "support/BuiltinTestSupport.h"
#include "support/FrequencyProbe.h"

#include <cmath>
#include <complex>
#include <gtest/gtest.h>

using namespace builtintest;
using namespace instrumenttest;

namespace
{
constexpr double rate = 48000.0;

std::vector<double> wavetableModel (const Params& p, int n, int vel, int held, int frames)
{
    auto at = [&] (const char* id, double fallback) { return p.count (id) ? (double) p.at (id) : fallback; };
    const double pos = at ("position", 0.25), w = at ("warp", 0.25), g = std::pow (10.0, at ("volume", -6) / 20);
    const double a = std::exp (-2 * M_PI * at ("cutoff", 4000) / rate);
    const double f = 440 * std::pow (2.0, (n - 69) / 12.0), dt = f / rate;
    double env = 0, y = 0;
    float t = 0;
    std::vector<double> out ((size_t) frames, 0.0);
    for (int i = 0; i < frames; ++i)
    {
        const bool released = i >= held;
        env = 0.995 * env + (released ? 0 : 0.005);
        if (released && env < 0.001)
            break;
        t += (float) dt;
        t -= std::floor (t);
        const double s = std::sin (2 * M_PI * t), tr = 2 * std::abs (2 * t - 1 - blepModel (t, dt)) - 1;
        const double sw = oscModel (false, t, dt), sq = oscModel (true, t, dt);
        const double x = pos < 0.33 ? s + (tr - s) * pos / 0.33 : pos < 0.66 ? tr + (sw - tr) * (pos - 0.33) / 0.33 : sw + (sq - sw) * (pos - 0.66) / 0.34;
        const double shaped = std::tanh ((1 + 4 * w) * x) * w + x * (1 - w);
        y = a * y + (1 - a) * shaped;
        out[(size_t) i] = std::tanh (0.35 * g * env * y * vel / 127.0);
    }
    return out;
}

std::vector<double> heldNote (const Params& p, int n, int frames = 16384)
{
    auto device = makeWith ("wavetable", p);
    const auto out = play (*device, n, 127, 1 << 20, frames);
    return std::vector<double> (out.begin() + 4096, out.end());
}

/** |H| of y ← a·y + (1 − a)·x at the frequency. */
double onePoleGain (double cutoff, double frequency)
{
    const double a = std::exp (-2 * M_PI * cutoff / rate), w = 2 * M_PI * frequency / rate;
    return (1 - a) / std::abs (1.0 - a * std::polar (1.0, -w));
}
} // namespace

TEST (BuiltinWavetable, OneVoiceFollowsTheModelForATableOfSettings)
{
    orvantix::platform::ScopedFlushToZero ftz;
    const std::vector<Params> table {
        {},
        { { "position", 0 }, { "warp", 0 }, { "cutoff", 16000 } },
        { { "position", 0.5f }, { "warp", 1 }, { "cutoff", 40 }, { "volume", 6 } },
        { { "position", 0.8f }, { "warp", 0.6f }, { "cutoff", 900 } },
        { { "position", 1 }, { "warp", 0.1f }, { "cutoff", 16000 }, { "volume", -24 } },
    };
    expectFollowsModel ("wavetable", table, { 36, 69, 110 }, 100, 4000, 8192, 333, wavetableModel);
}

TEST (BuiltinWavetable, TheMorphsEndPointsAreSineTriangleSawAndSquare)
{
    orvantix::platform::ScopedFlushToZero ftz;
    // Harmonic k of a triangle is 1/k² of the fundamental (odd k only), of a saw 1/k, of a
    // square 1/k (odd k only); a sine has none. With no warp and the filter fully open. The
    // triangle is the rectified band-limited saw, whose rounded corner at the top of each cycle
    // costs it a little of its third harmonic and adds a little of the second.
    struct Case
    {
        float position;
        double second, third, tolerance;
    };
    const double f = 220;
    for (auto c : { Case { 0.0f, 0.0, 0.0, 0.005 }, Case { 0.33f, 0.0, 1.0 / 9, 0.025 }, Case { 0.66f, 0.5, 1.0 / 3, 0.02 },
                    Case { 1.0f, 0.0, 1.0 / 3, 0.02 } })
    {
        const auto tail = heldNote ({ { "position", c.position }, { "warp", 0 }, { "cutoff", 16000 } }, 57);
        EXPECT_NEAR (centsBetween (peakNear (tail, f, rate, 300), f), 0.0, 2.0) << c.position;
        const double h1 = magnitudeAt (tail, f, rate);
        const double open2 = onePoleGain (16000, 2 * f) / onePoleGain (16000, f), open3 = onePoleGain (16000, 3 * f) / onePoleGain (16000, f);
        EXPECT_NEAR (magnitudeAt (tail, 2 * f, rate) / h1, c.second * open2, c.tolerance) << c.position;
        EXPECT_NEAR (magnitudeAt (tail, 3 * f, rate) / h1, c.third * open3, c.tolerance) << c.position;
    }
}

TEST (BuiltinWavetable, TheCutoffFiltersTheVoiceAsAOnePoleLowPass)
{
    orvantix::platform::ScopedFlushToZero ftz;
    // A square's third harmonic, a third of its fundamental, scaled by the one-pole's gain ratio.
    const double f = 220;
    for (double cutoff : { 200.0, 800.0, 3000.0 })
    {
        const auto tail = heldNote ({ { "position", 1 }, { "warp", 0 }, { "cutoff", (float) cutoff } }, 57);
        const double want = (1.0 / 3) * onePoleGain (cutoff, 3 * f) / onePoleGain (cutoff, f);
        EXPECT_NEAR (magnitudeAt (tail, 3 * f, rate) / magnitudeAt (tail, f, rate), want, 0.05 * want) << cutoff;
    }
}

TEST (BuiltinWavetable, WarpAddsHarmonicsToTheSine)
{
    orvantix::platform::ScopedFlushToZero ftz;
    const double f = 220;
    auto third = [&] (float warp) {
        const auto tail = heldNote ({ { "position", 0 }, { "warp", warp }, { "cutoff", 16000 } }, 57);
        return magnitudeAt (tail, 3 * f, rate) / magnitudeAt (tail, f, rate);
    };
    EXPECT_LT (third (0), 0.01);
    EXPECT_GT (third (1), 0.1); // tanh (5 · sin) is close to a square
}

TEST (BuiltinWavetable, AReleasedNoteEndsInSilenceBoundedAndStateRoundTrips)
{
    orvantix::platform::ScopedFlushToZero ftz;
    auto device = make ("wavetable");
    expectReleaseToSilence (*device, 4096, 1400);
    expectFiniteAndBoundedAtEveryExtreme ("wavetable", 1.0f);
    expectStateRoundTrips ("wavetable", { { "position", 0.7f }, { "warp", 0.9f }, { "cutoff", 250 }, { "volume", 3 } });
}
