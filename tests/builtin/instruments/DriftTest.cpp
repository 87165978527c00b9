// Drift against a double-precision model of its voices and shared wobble (phases in single
// precision, as the device advances them), its fundamental and the wobble's depth measured from
// a DFT peak, release to silence, bounds over the parameter extremes and state.
#include "builtin/instruments/BuiltinDriftProcessor.h"
#include "builtin/instruments/InstrumentTestSupport.h"
#include "support/BuiltinTestSupport.h"
#include "support/FrequencyProbe.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace builtintest;
using namespace instrumenttest;

namespace
{
constexpr double rate = 48000.0;

std::vector<double> driftModel (const Params& p, int n, int vel, int held, int frames)
{
    auto at = [&] (const char* id, double fallback) { return p.count (id) ? (double) p.at (id) : fallback; };
    const double shape = at ("shape", 0.35), depth = at ("drift", 0.4) * 0.02, strength = at ("strength", 0.5);
    const double g = std::pow (10.0, at ("volume", -6) / 20);
    const double a = std::exp (-2 * M_PI * at ("cutoff", 2200) / rate);
    const double f = 440 * std::pow (2.0, (n - 69) / 12.0);
    double env = 0, y = 0, mod = 0;
    float ph = 0, ph2 = 0;
    std::vector<double> out ((size_t) frames, 0.0);
    for (int i = 0; i < frames; ++i)
    {
        mod = std::fmod (mod + 0.2 / rate, 1.0);
        const double fm = f * (1 + std::sin (2 * M_PI * mod) * depth), dt = fm / rate;
        const bool released = i >= held;
        env = 0.995 * env + (released ? 0 : 0.005);
        if (released && env < 0.001)
            break;
        ph += (float) dt;
        ph -= std::floor (ph);
        ph2 += (float) (2.01 * dt);
        ph2 -= std::floor (ph2);
        const double o = shape < 0.33 ? std::sin (2 * M_PI * ph)
                         : shape < 0.66 ? 2 * std::abs (2 * ph - 1 - blepModel (ph, dt)) - 1
                                        : oscModel (false, ph, dt);
        y = a * y + (1 - a) * (o + 0.3 * strength * std::sin (2 * M_PI * ph2));
        out[(size_t) i] = std::tanh (0.4 * g * env * y * vel / 127.0);
    }
    return out;
}

/** Plays note `first` from sample 0 and note `second` from `secondAt`, both held, at 512 samples a block. */
std::vector<double> playTwo (juce::AudioProcessor& device, int first, int second, int secondAt, int frames)
{
    std::vector<double> out;
    for (int start = 0; start < frames; start += 512)
    {
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        if (start == 0)
            midi.addEvent (juce::MidiMessage::noteOn (1, first, (juce::uint8) 127), 0);
        if (secondAt >= start && secondAt < start + 512)
            midi.addEvent (juce::MidiMessage::noteOn (1, second, (juce::uint8) 127), secondAt - start);
        device.processBlock (buffer, midi);
        for (int i = 0; i < 512; ++i)
            out.push_back (buffer.getSample (0, i));
    }
    return out;
}
} // namespace

TEST (BuiltinDrift, OneVoiceFollowsTheModelForATableOfSettings)
{
    orvantix::platform::ScopedFlushToZero ftz;
    const std::vector<Params> table {
        {},
        { { "shape", 0 }, { "drift", 1 }, { "strength", 1 }, { "cutoff", 16000 } },
        { { "shape", 0.5f }, { "drift", 0 }, { "strength", 0 }, { "cutoff", 40 }, { "volume", 6 } },
        { { "shape", 1 }, { "drift", 1 }, { "cutoff", 16000 }, { "volume", -24 } },
    };
    expectFollowsModel ("drift", table, { 36, 69, 115 }, 100, 4000, 8192, 333, driftModel);
}

TEST (BuiltinDrift, WithoutWobbleEachShapeHasTheNotesFundamental)
{
    orvantix::platform::ScopedFlushToZero ftz;
    for (float shape : { 0.0f, 0.5f, 1.0f })
        for (int n : { 45, 69, 93 })
        {
            auto device = makeWith ("drift", { { "shape", shape }, { "drift", 0 }, { "strength", 0 }, { "cutoff", 16000 } });
            const auto out = play (*device, n, 127, 1 << 20, 16384);
            const std::vector<double> tail (out.begin() + 4096, out.end());
            const double f = 440 * std::pow (2.0, (n - 69) / 12.0);
            EXPECT_NEAR (centsBetween (peakNear (tail, f, rate, 300), f), 0.0, 3.0) << shape << " " << n;
            EXPECT_GT (magnitudeAt (tail, f, rate), 10 * magnitudeAt (tail, f / 2, rate)) << shape << " " << n;
        }
}

TEST (BuiltinDrift, FullWobbleSwingsEveryVoiceByTwoPercentAtOneFifthHertz)
{
    orvantix::platform::ScopedFlushToZero ftz;
    // A quarter of the wobble's 5-second cycle after the start the pitch is 2 % up, at three
    // quarters 2 % down. The second note starts a second late and still swings with the first:
    // the wobble is the device's, not the voice's.
    auto device = makeWith ("drift", { { "shape", 0 }, { "drift", 1 }, { "strength", 0 }, { "cutoff", 16000 } });
    const auto out = playTwo (*device, 69, 88, 48000, 200704);
    const double a = 440, b = 440 * std::pow (2.0, 19 / 12.0);
    auto window = [&] (double seconds) {
        const auto middle = (size_t) (seconds * rate);
        return std::vector<double> (out.begin() + (long) middle - 4096, out.begin() + (long) middle + 4096);
    };
    const double up = centsBetween (1.02, 1.0), down = centsBetween (0.98, 1.0); // +34.3 and −35.0 cents
    EXPECT_NEAR (centsBetween (peakNear (window (1.25), a, rate, 80), a), up, 3.0);
    EXPECT_NEAR (centsBetween (peakNear (window (1.25), b, rate, 80), b), up, 3.0);
    EXPECT_NEAR (centsBetween (peakNear (window (3.75), a, rate, 80), a), down, 3.0);
    EXPECT_NEAR (centsBetween (peakNear (window (3.75), b, rate, 80), b), down, 3.0);
}

TEST (BuiltinDrift, PrepareRestartsTheWobble)
{
    orvantix::platform::ScopedFlushToZero ftz;
    const Params p { { "drift", 1 }, { "cutoff", 16000 } };
    auto device = makeWith ("drift", p);
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer none;
    for (int b = 0; b < 100; ++b) // the wobble runs on without voices
        device->processBlock (buffer, none);
    device->prepareToPlay (rate, 512);
    const auto got = play (*device, 69, 100, 4000, 8192);
    EXPECT_LT (worstDifference (got, driftModel (p, 69, 100, 4000, 8192)), 2e-3);
}

TEST (BuiltinDrift, AReleasedNoteEndsInSilenceBoundedAndStateRoundTrips)
{
    orvantix::platform::ScopedFlushToZero ftz;
    auto device = make ("drift");
    // The smooth envelope, full after 4096 samples, falls below 0.001 after ln 0.001 / ln 0.995 ≈ 1378.
    expectReleaseToSilence (*device, 4096, 1400);
    expectFiniteAndBoundedAtEveryExtreme ("drift", 1.0f);
    expectStateRoundTrips ("drift", { { "shape", 0.8f }, { "drift", 0.1f }, { "cutoff", 700 }, { "strength", 0.9f }, { "volume", -12 } });
}
