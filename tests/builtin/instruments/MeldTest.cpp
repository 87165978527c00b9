// Meld against a double-precision model of its voice (phases in single precision, as the device
// advances them), its smooth envelope, the blend's two ends by their fundamentals, release to
// silence and state.
#include "builtin/instruments/BuiltinMeldProcessor.h"
#include "builtin/instruments/InstrumentTestSupport.h"
#include "support/BuiltinTestSupport.h"
#include "support/FrequencyProbe.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace builtintest;
using namespace instrumenttest;

namespace
{
// Turns a note's frequency into cycles per sample in the model and places the probes' frequencies,
// so the comparisons hold only while the device runs at this same rate. The model and the device
// each render the note from sample 0 and are then compared sample by sample, so one sample of
// offset would already count as an error.
constexpr double rate = 48000.0;

std::vector<double> meldModel (const Params& p, int n, int vel, int held, int frames)
{
    // A setting missing from the table falls back to the number given here, so the empty row
    // checks the device's own defaults against these fallbacks.
    auto at = [&] (const char* id, double fallback) { return p.count (id) ? (double) p.at (id) : fallback; };
    const bool sawA = at ("engineA", 0.3) >= 0.5, squareB = at ("engineB", 0.7) >= 0.5;
    const double blend = at ("blend", 0.5), g = std::pow (10.0, at ("volume", -6) / 20);
    // One-pole low-pass coefficient: a cutoff of 3000 gives exp(-0.393) ≈ 0.675, and 40 gives
    // about 0.995, which lets very little through per sample.
    const double a = std::exp (-2 * M_PI * at ("cutoff", 3000) / rate);
    const double f = 440 * std::pow (2.0, (n - 69) / 12.0);
    const double dt = f / rate, dt2 = (squareB ? 0.99 : 1.01) * f / rate;
    double env = 0, y = 0;
    float ph = 0, ph2 = 0;
    std::vector<double> out ((size_t) frames, 0.0);
    for (int i = 0; i < frames; ++i)
    {
        const bool released = i >= held;
        env = 0.995 * env + (released ? 0 : 0.005);
        // The test follows the envelope step, so the sample that crosses 0.001 is already silent,
        // and the rest of `out` keeps its zeros.
        if (released && env < 0.001)
            break;
        ph += (float) dt;
        ph -= std::floor (ph);
        ph2 += (float) dt2;
        ph2 -= std::floor (ph2);
        const double oa = sawA ? oscModel (false, ph, dt) : std::sin (2 * M_PI * ph);
        // Folding the saw makes the triangle: at phase 0.25 the saw is -0.5 and the result 0, at
        // 0.5 the saw is 0 and the result -1.
        const double ob = squareB ? oscModel (true, ph2, dt2) : 2 * std::abs (2 * ph2 - 1 - blepModel (ph2, dt2)) - 1;
        y = a * y + (1 - a) * (oa * (1 - blend) + ob * blend);
        // Envelope and velocity act inside the tanh, after the filter. Scaling the result
        // afterwards would bend the curve differently at each level.
        out[(size_t) i] = std::tanh (0.4 * g * env * y * vel / 127.0);
    }
    return out;
}
} // namespace

TEST (BuiltinMeld, OneVoiceFollowsTheModelForATableOfSettings)
{
    orvantix::platform::ScopedFlushToZero ftz;
    const std::vector<Params> table {
        {},
        { { "engineA", 1 }, { "engineB", 0 }, { "blend", 0.2f }, { "cutoff", 16000 } },
        { { "engineA", 0 }, { "engineB", 1 }, { "blend", 1 }, { "cutoff", 40 }, { "volume", 6 } },
    };
    // Blocks of 700 put the release at offset 500 of the block starting at 3500, so the device
    // must honour an event inside a block.
    expectFollowsModel ("meld", table, { 36, 69, 110 }, 110, 4000, 8192, 700, meldModel);
}

TEST (BuiltinMeld, TheSmoothEnvelopeReachesAboutTwoThirdsIn200SamplesAndEndsAfterItsRelease)
{
    auto device = make ("meld");
    auto* meld = dynamic_cast<BuiltinMeldProcessor*> (device.get());
    ASSERT_NE (meld, nullptr);
    juce::AudioBuffer<float> buffer (2, 200);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    device->processBlock (buffer, midi);
    EXPECT_NEAR (meld->voicePool()[0].env, 1 - std::pow (0.995, 200), 1e-4); // 0.633

    // From 0.633 the level falls by 0.995 per sample below 0.001: ln (0.001 / 0.633) / ln 0.995 ≈ 1287 samples.
    midi.clear();
    midi.addEvent (juce::MidiMessage::noteOff (1, 60), 0);
    // 1280 samples stop just short of the end, at a level near 0.00104. The 16 that follow take it
    // to about 0.00096, under the limit.
    juce::AudioBuffer<float> release (2, 1280);
    device->processBlock (release, midi);
    EXPECT_EQ (meld->voicePool().activeCount(), 1);
    juce::AudioBuffer<float> rest (2, 16);
    juce::MidiBuffer none;
    device->processBlock (rest, none);
    EXPECT_EQ (meld->voicePool().activeCount(), 0);
    device->processBlock (rest, none);
    EXPECT_EQ (rest.getMagnitude (0, 0, 16), 0.0f);
}

TEST (BuiltinMeld, BlendZeroPlaysOnlyEngineAAndOneOnlyEngineB)
{
    orvantix::platform::ScopedFlushToZero ftz;
    struct Case
    {
        float engineB, blend, ratio; // where the fundamental sits, as a share of the note
    };
    for (auto c : { Case { 0.0f, 0.0f, 1.0f }, Case { 0.0f, 1.0f, 1.01f }, Case { 1.0f, 1.0f, 0.99f } })
    {
        auto device = makeWith ("meld", { { "engineA", 0 }, { "engineB", c.engineB }, { "blend", c.blend }, { "cutoff", 16000 } });
        const auto out = play (*device, 93, 127, 1 << 20, 32768);
        // Skips the attack: 0.995 to the power 4096 is about 1e-9, so the level is steady in what
        // remains.
        const std::vector<double> tail (out.begin() + 4096, out.end());
        const double f = 1760.0 * c.ratio;
        EXPECT_NEAR (centsBetween (peakNear (tail, f, rate, 40), f), 0.0, 2.0) << c.blend << " " << c.engineB;
        // The other engine's frequency (17 cents away) carries far less.
        const double other = c.blend == 0.0f ? 1760.0 * 1.01 : 1760.0;
        EXPECT_GT (magnitudeAt (tail, f, rate), 5 * magnitudeAt (tail, other, rate)) << c.blend << " " << c.engineB;
    }
}
