// Electric against a double-precision model of its struck voice (phases in single precision, as
// the device advances them), its fundamental, a decay that a note-off does not cut short and that
// ends after ln 2000 time constants, the retrigger, phases within a cycle at the top of the
// keyboard, bounds and state.
#include "builtin/instruments/BuiltinElectricProcessor.h"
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

std::vector<double> electricModel (const Params& p, int n, int vel, int frames)
{
    auto at = [&] (const char* id, double fallback) { return p.count (id) ? (double) p.at (id) : fallback; };
    const double ratio = 14 + 4 * at ("mallet", 0.5), tine = at ("tine", 0.6), tone = at ("tone", 0.55);
    const double c = std::exp (-1 / (at ("decay", 1.2) * rate)), g = std::pow (10.0, at ("volume", -6) / 20);
    const double f = 440 * std::pow (2.0, (n - 69) / 12.0);
    double env = 1;
    float carrier = 0, modulator = 0, octave = 0;
    std::vector<double> out ((size_t) frames, 0.0);
    for (int i = 0; i < frames; ++i)
    {
        env *= c;
        if (env < 0.0005)
            break;
        modulator += (float) (ratio * f / rate);
        modulator -= std::floor (modulator);
        const double m = std::sin (2 * M_PI * modulator);
        carrier += (float) (f * (1 + 0.02 * tine * m) / rate);
        carrier -= std::floor (carrier);
        octave += (float) (2 * f / rate);
        octave -= std::floor (octave);
        out[(size_t) i] = std::tanh (0.5 * g * env * (std::sin (2 * M_PI * carrier) + 0.15 * tone * std::sin (2 * M_PI * octave)) * vel / 127.0);
    }
    return out;
}
} // namespace

TEST (BuiltinElectric, OneVoiceFollowsTheModelForATableOfSettings)
{
    orvantix::platform::ScopedFlushToZero ftz;
    const std::vector<Params> table {
        {},
        { { "mallet", 0 }, { "tine", 1 }, { "tone", 1 }, { "decay", 0.1f } },
        { { "mallet", 1 }, { "tine", 0 }, { "tone", 0 }, { "decay", 4 }, { "volume", 6 } },
    };
    expectFollowsModel ("electric", table, { 33, 69, 96 }, 120, 100, 8192, 333, [] (const Params& p, int n, int vel, int, int frames) { return electricModel (p, n, vel, frames); });
}

TEST (BuiltinElectric, TheNoteHasItsFundamentalAndItsOctavePartial)
{
    orvantix::platform::ScopedFlushToZero ftz;
    for (int n : { 45, 69, 84 })
    {
        auto device = makeWith ("electric", { { "tone", 1 }, { "decay", 4 } });
        const auto out = play (*device, n, 127, 0, 16384);
        const std::vector<double> tail (out.begin() + 2048, out.end());
        const double f = 440 * std::pow (2.0, (n - 69) / 12.0);
        EXPECT_NEAR (centsBetween (peakNear (tail, f, rate, 300), f), 0.0, 3.0) << n;
        // The octave at 0.15 of the fundamental, nothing an octave below.
        EXPECT_NEAR (magnitudeAt (tail, 2 * f, rate) / magnitudeAt (tail, f, rate), 0.15, 0.02) << n;
        EXPECT_LT (magnitudeAt (tail, f / 2, rate), 1e-2 * magnitudeAt (tail, f, rate)) << n;
    }
}

TEST (BuiltinElectric, ANoteRingsThroughItsNoteOffAndEndsAfterLnTwoThousandTimeConstants)
{
    orvantix::platform::ScopedFlushToZero ftz;
    // At the default decay of 1.2 s: 1.2 · ln 2000 ≈ 9.12 s, about 437 800 samples, whether the
    // note-off comes at once (in the note's own block) or never.
    const double end = 1.2 * std::log (2000.0) * rate;
    for (bool released : { true, false })
    {
        auto device = make ("electric");
        auto* electric = dynamic_cast<BuiltinElectricProcessor*> (device.get());
        ASSERT_NE (electric, nullptr);
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
        if (released)
            midi.addEvent (juce::MidiMessage::noteOff (1, 60), 0);
        int done = 0;
        for (; done + 512 < (int) (0.995 * end); done += 512)
        {
            device->processBlock (buffer, midi);
            midi.clear();
        }
        EXPECT_EQ (electric->voicePool().activeCount(), 1) << released;
        EXPECT_GT (buffer.getMagnitude (0, 0, 512), 0.0f) << released;
        for (; done < (int) (1.005 * end); done += 512)
            device->processBlock (buffer, midi);
        EXPECT_EQ (electric->voicePool().activeCount(), 0) << released;
        device->processBlock (buffer, midi);
        EXPECT_EQ (buffer.getMagnitude (0, 0, 512), 0.0f) << released;
    }
}

TEST (BuiltinElectric, ARetriggerRestartsTheStrikeAtFullLevel)
{
    orvantix::platform::ScopedFlushToZero ftz;
    auto device = makeWith ("electric", { { "decay", 0.1f } });
    auto* electric = dynamic_cast<BuiltinElectricProcessor*> (device.get());
    ASSERT_NE (electric, nullptr);
    juce::AudioBuffer<float> buffer (2, 4800);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    device->processBlock (buffer, midi); // 0.1 s: the level is e^−1
    const auto& voice = electric->voicePool()[0];
    EXPECT_NEAR (voice.env, std::exp (-1.0), 1e-3);
    const float octave = voice.state1;

    // Retriggered at the last sample: one step of the decay from 1, first phases one step from 0,
    // the octave partial's phase one step on from where it was.
    juce::AudioBuffer<float> one (2, 1);
    device->processBlock (one, midi);
    const double f = 440 * std::pow (2.0, -9 / 12.0);
    EXPECT_EQ (electric->voicePool().activeCount(), 1);
    EXPECT_NEAR (voice.env, std::exp (-1.0 / 4800), 1e-6);
    EXPECT_NEAR (voice.phase2, 16 * f / rate, 1e-5);
    EXPECT_NEAR (voice.phase, f / rate, 1e-4);
    EXPECT_NEAR (voice.state1, octave + 2 * f / rate - (octave + 2 * f / rate >= 1 ? 1 : 0), 1e-5);
}

TEST (BuiltinElectric, PhasesStayWithinOneCycleAtTheTopOfTheKeyboard)
{
    orvantix::platform::ScopedFlushToZero ftz;
    // From note 101 at mallet 1 the modulator moves by more than a cycle per sample.
    auto device = makeWith ("electric", { { "mallet", 1 } });
    auto* electric = dynamic_cast<BuiltinElectricProcessor*> (device.get());
    ASSERT_NE (electric, nullptr);
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    for (int n : { 101, 110, 127 })
        midi.addEvent (juce::MidiMessage::noteOn (1, n, (juce::uint8) 127), 0);
    for (int b = 0; b < 200; ++b)
    {
        device->processBlock (buffer, midi);
        midi.clear();
        for (int v = 0; v < 3; ++v)
            for (float phase : { electric->voicePool()[v].phase, electric->voicePool()[v].phase2, electric->voicePool()[v].state1 })
            {
                ASSERT_GE (phase, 0.0f);
                ASSERT_LT (phase, 1.0f);
            }
    }
}

TEST (BuiltinElectric, BoundedAtEveryExtremeAndStateRoundTrips)
{
    orvantix::platform::ScopedFlushToZero ftz;
    expectFiniteAndBoundedAtEveryExtreme ("electric", 1.0f);
    expectStateRoundTrips ("electric", { { "mallet", 0.2f }, { "tine", 0.9f }, { "tone", 0.1f }, { "decay", 3 }, { "volume", -18 } });
}
