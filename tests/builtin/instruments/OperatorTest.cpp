// Operator against a double-precision model of its two-operator voice (phases in single
// precision, as the device advances them), a pure sine at index 0, phases that stay within a
// cycle at the top of the keyboard, stealing, release, bounds and state; and over TCP.
#include "builtin/instruments/BuiltinOperatorProcessor.h"
#include "builtin/instruments/InstrumentTestSupport.h"
#include "support/BuiltinTestSupport.h"
#include "support/FrequencyProbe.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace builtintest;
using namespace instrumenttest;

namespace
{
// Shared by the model's phase steps, its envelope times and the spectrum probes. Device and model
// must agree on it, since a different rate would shift pitch and envelope together and fail the
// comparisons.
constexpr double rate = 48000.0;

std::vector<double> operatorModel (const Params& p, int n, int vel, int held, int frames)
{
    auto at = [&] (const char* id, double fallback) { return p.count (id) ? (double) p.at (id) : fallback; };
    const double ratio = at ("ratio", 2), index = at ("index", 0.4), feedback = at ("feedback", 0.1);
    // Each time is a one-pole time constant, not a full ramp: 0.005 s is 240 samples, after which
    // the attack has covered about 63 % of its way.
    const double att = std::exp (-1 / (at ("attack", 0.005) * rate)), rel = std::exp (-1 / (at ("release", 0.35) * rate));
    const double g = std::pow (10.0, at ("volume", -6) / 20);
    const double f = 440 * std::pow (2.0, (n - 69) / 12.0);
    double env = 0, last = 0;
    float carrier = 0, modulator = 0;
    std::vector<double> out ((size_t) frames, 0.0);
    for (int i = 0; i < frames; ++i)
    {
        const bool released = i >= held;
        const double target = released ? 0 : 1;
        // The attack coefficient applies only while the level is below its target. After release
        // the target is 0, so a level cut off in mid-attack falls from wherever it stood.
        const double c = target > env ? att : rel;
        env = c * env + target * (1 - c);
        // The released condition keeps slow attacks alive: with an attack of 2 s the first sample
        // reaches only about 0.00001, far below the limit that ends a voice.
        if (released && env < 0.001)
            break;
        modulator += (float) (f * ratio / rate);
        modulator -= std::floor (modulator);
        // The feedback is the modulator's own previous sample, added in radians, so `last` must be
        // stored after this line and before the next sample.
        const double m = std::sin (2 * M_PI * modulator + feedback * last);
        last = m;
        // The modulator shifts the carrier's frequency, not its phase. At index 0.4 the swing is
        // 3.2 times the note, from -2.2 f to 4.2 f, so the step can be negative; floor then lifts
        // a phase of -0.2 to 0.8.
        carrier += (float) ((f + 8 * index * m * f) / rate);
        carrier -= std::floor (carrier);
        out[(size_t) i] = std::tanh (0.45 * g * std::sin (2 * M_PI * carrier) * env * vel / 127.0);
    }
    return out;
}
} // namespace

TEST (BuiltinOperator, OneVoiceFollowsTheModelForATableOfSettings)
{
    orvantix::platform::ScopedFlushToZero ftz;
    // The third row's release of 0.01 s ends the voice after about 3316 samples, inside the run,
    // so its silence is compared too. The last row is released at a level near 0.03, early in its
    // 2 s attack.
    const std::vector<Params> table {
        {},
        { { "ratio", 1 }, { "index", 1 }, { "feedback", 1 } },
        { { "ratio", 0.25f }, { "index", 0.7f }, { "feedback", 0 }, { "attack", 0.001f }, { "release", 0.01f } },
        { { "ratio", 8 }, { "index", 0.1f }, { "attack", 2 }, { "release", 4 }, { "volume", 6 } },
    };
    // With blocks of 333 the release falls at offset 3 of the block starting at 2997, and the last
    // block has only 200 samples.
    expectFollowsModel ("operator", table, { 40, 69, 100 }, 90, 3000, 8192, 333, operatorModel);
}

TEST (BuiltinOperator, IndexZeroIsAPureSineAtTheNoteWhateverRatioAndFeedback)
{
    orvantix::platform::ScopedFlushToZero ftz;
    for (float ratio : { 0.25f, 3.7f, 8.0f })
        for (int n : { 45, 81 })
        {
            auto device = makeWith ("operator", { { "ratio", ratio }, { "index", 0 }, { "feedback", 1 } });
            // The release position lies far beyond the run, so no note-off is sent and the note is
            // held throughout.
            const auto out = play (*device, n, 127, 1 << 20, 16384);
            const std::vector<double> tail (out.begin() + 4096, out.end());
            const double f = 440 * std::pow (2.0, (n - 69) / 12.0);
            EXPECT_NEAR (centsBetween (peakNear (tail, f, rate, 300), f), 0.0, 2.0) << ratio << " " << n;
            const double fundamental = magnitudeAt (tail, f, rate);
            // Twice and three times the note would show distortion, the other two the first
            // sidebands of a modulator that leaks in. The limit is not zero because the output
            // tanh alone puts about 0.4 % of the fundamental at 3 f.
            for (double other : { 2 * f, 3 * f, ratio * f + f, std::abs (ratio * f - f) })
                if (std::abs (other - f) > 20)
                    EXPECT_LT (magnitudeAt (tail, other, rate), 1e-2 * fundamental) << ratio << " " << n << " at " << other;
        }
}

TEST (BuiltinOperator, WithModulationTheSpectrumKeepsTheNotesPeriod)
{
    orvantix::platform::ScopedFlushToZero ftz;
    // At an integer ratio every sideband sits at a multiple of the note frequency: the output
    // repeats at the note's period, and nothing lies between the harmonics.
    auto device = makeWith ("operator", { { "ratio", 2 }, { "index", 0.4f }, { "feedback", 0 } });
    const double f = 220;
    const auto out = play (*device, 57, 127, 1 << 20, 16384);
    const std::vector<double> tail (out.begin() + 4096, out.end());
    double harmonics = 0, between = 0;
    for (int k = 1; k <= 8; ++k)
    {
        harmonics += magnitudeAt (tail, k * f, rate);
        // Probes halfway below each harmonic, from 110 Hz to 1650 Hz, where a signal with the
        // note's period has nothing.
        between += magnitudeAt (tail, (k - 0.5) * f, rate);
    }
    // At ratio 2 the sidebands lie at odd multiples of the note, so 3 f is the first to appear. A
    // tenth of the fundamental is far more than the tanh gives a plain sine.
    EXPECT_GT (magnitudeAt (tail, 3 * f, rate), 0.1 * magnitudeAt (tail, 1 * f, rate)); // modulation is heard
    EXPECT_LT (between, 1e-2 * harmonics);
}

TEST (BuiltinOperator, PhasesStayWithinOneCycleAtTheTopOfTheKeyboard)
{
    orvantix::platform::ScopedFlushToZero ftz;
    // Note 127 at ratio 8 moves the modulator by more than a cycle per sample; a deep index runs
    // the carrier backwards. Subtracting one cycle at a time would leave the phases growing.
    auto device = makeWith ("operator", { { "ratio", 8 }, { "index", 1 }, { "feedback", 0.5f } });
    auto* op = dynamic_cast<BuiltinOperatorProcessor*> (device.get());
    ASSERT_NE (op, nullptr);
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 127, (juce::uint8) 127), 0);
    // A low note beside the high one: its modulator moves about 0.004 cycles per sample, against
    // about 2.09 for note 127.
    midi.addEvent (juce::MidiMessage::noteOn (1, 20, (juce::uint8) 127), 0);
    for (int b = 0; b < 200; ++b)
    {
        device->processBlock (buffer, midi);
        midi.clear();
        // Looking once per block is enough: a modulator losing only one cycle per sample would
        // gain about 558 in 512 samples.
        for (int v = 0; v < 2; ++v)
        {
            ASSERT_GE (op->voicePool()[v].phase, 0.0f);
            ASSERT_LT (op->voicePool()[v].phase, 1.0f);
            ASSERT_GE (op->voicePool()[v].phase2, 0.0f);
            ASSERT_LT (op->voicePool()[v].phase2, 1.0f);
        }
    }
}

TEST (BuiltinOperator, AThirteenthNoteStealsTheVoiceStartedLongestAgo)
{
    auto device = make ("operator");
    auto* op = dynamic_cast<BuiltinOperatorProcessor*> (device.get());
    juce::AudioBuffer<float> buffer (2, 64);
    for (int k = 0; k < 13; ++k)
    {
        // One note per block gives every voice a different start time, and no note is ever
        // released, so the thirteenth has no free voice to take.
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 50 + k, (juce::uint8) 100), 0);
        device->processBlock (buffer, midi);
    }
    // Voice 0, the oldest, takes the thirteenth; voice 0 again would cut the newest note next.
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 70, (juce::uint8) 100), 0);
    device->processBlock (buffer, midi);
    const auto& pool = op->voicePool();
    EXPECT_EQ (pool[0].note, 62);
    EXPECT_EQ (pool[1].note, 70);
    // Voices 2 to 11 still hold 52 to 61, so each steal replaced just one voice.
    for (int k = 2; k < 12; ++k)
        EXPECT_EQ (pool[k].note, 50 + k);
}

TEST (BuiltinOperator, AReleasedNoteEndsInSilenceBoundedAndStateRoundTrips)
{
    orvantix::platform::ScopedFlushToZero ftz;
    auto device = makeWith ("operator", { { "release", 0.05f } });
    // 0.05 s · ln 1000 ≈ 0.345 s, 16 580 samples.
    expectReleaseToSilence (*device, 4096, 17000);
    // Twelve notes sound at once there, so the bound of 1.0 is on the mix and not just on one
    // voice.
    expectFiniteAndBoundedAtEveryExtreme ("operator", 1.0f);
    // Every value differs from the model's fallback for it, so a parameter left out of the state
    // would not match by chance.
    expectStateRoundTrips ("operator", { { "ratio", 3.5f }, { "index", 0.9f }, { "feedback", 0.7f }, { "attack", 0.3f }, { "release", 2 }, { "volume", -3 } });
}

TEST (BuiltinProtocol, OperatorNotesMoveTheMetersThroughTheEditorSlot)
{
    // Covers what the direct tests bypass: loading by name and notes sent as commands to a running
    // host.
    expectNotesMoveTheMeters ("operator", 64);
}
