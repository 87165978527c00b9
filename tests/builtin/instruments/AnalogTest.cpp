// Analog against a double-precision model of its voice, its fundamental from a DFT peak, its
// release to silence, stealing and bounds over the parameter extremes; and in the real program
// over TCP.
#include "builtin/instruments/BuiltinAnalogProcessor.h"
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

/** One Analog voice of note n at velocity byte vel, held for `held` samples then released. */
std::vector<double> analogModel (const Params& p, int n, int vel, int held, int frames)
{
    // The fallbacks repeat the device's defaults, because an empty row in the table sets nothing;
    // a changed default has to be changed here too.
    auto at = [&] (const char* id, double fallback) { return p.count (id) ? (double) p.at (id) : fallback; };
    const bool sq1 = at ("osc1", 0.2) >= 0.5, sq2 = at ("osc2", 0.7) >= 0.5;
    const double detune = at ("detune", 0.15), cutoff = at ("cutoff", 1800), r = at ("reso", 0.2);
    // One-pole coefficients: the distance to the target shrinks by a factor e in the given time.
    // An attack of 0.01 s is 480 samples, a coefficient of about 0.9979.
    const double att = std::exp (-1 / (at ("attack", 0.01) * rate)), rel = std::exp (-1 / (at ("release", 0.25) * rate));
    const double g = std::pow (10.0, at ("volume", -6) / 20);
    const double f = 440 * std::pow (2.0, (n - 69) / 12.0);
    // The second oscillator is detuned down as a square and up as a saw, by at most 5 %. At the
    // defaults it is a square at 1 − 0.05 · 0.15 = 0.9925 of the note.
    const double dt = f / rate, dt2 = (sq2 ? 1 - 0.05 * detune : 1 + 0.05 * detune) * f / rate;
    const double a = std::exp (-2 * M_PI * cutoff / rate);
    double env = 0, ph = 0, ph2 = 0, y = 0;
    std::vector<double> out ((size_t) frames, 0.0);
    for (int i = 0; i < frames; ++i)
    {
        const bool released = i >= held;
        const double target = released ? 0 : 1;
        const double c = target > env ? att : rel;
        env = c * env + target * (1 - c);
        // The ending sample and those after it keep the zeros of out: the filter's remaining level
        // is cut off, not rung out.
        if (released && env < 0.001)
            break;
        // Phases move before they are read, so the first sample is heard at phase dt, not 0.
        ph = std::fmod (ph + dt, 1.0);
        ph2 = std::fmod (ph2 + dt2, 1.0);
        const double x = vel / 127.0 * env * 0.5 * (oscModel (sq1, ph, dt) + oscModel (sq2, ph2, dt2));
        // The resonance feeds back the previous output, so the steady gain is 1 / (1 − 0.3 r),
        // about 1.43 at full reso. The tanh comes after the filter and does not limit this loop.
        y = a * y + (1 - a) * (x + 0.3 * r * y);
        out[(size_t) i] = 0.35 * g * std::tanh (y);
    }
    return out;
}

} // namespace

TEST (BuiltinAnalog, OneVoiceFollowsTheModelForATableOfSettings)
{
    orvantix::platform::ScopedFlushToZero ftz;
    const std::vector<Params> table {
        {},
        { { "osc1", 0 }, { "osc2", 0 }, { "detune", 0 } },
        { { "osc1", 1 }, { "osc2", 1 }, { "detune", 1 }, { "reso", 1 }, { "cutoff", 16000 } },
        { { "osc1", 0.6f }, { "osc2", 0.1f }, { "cutoff", 40 }, { "attack", 0.001f }, { "release", 0.01f } },
        { { "attack", 2 }, { "release", 4 }, { "volume", 6 } },
    };
    // Held for 3000 samples, the row with a 2 s attack is released at only about 0.03 of full
    // level. The row with a 0.01 s release ends near sample 6300, so the cut to silence also falls
    // inside the 8192 compared.
    expectFollowsModel ("analog", table, { 64 }, 100, 3000, 8192, 333, analogModel);
}

TEST (BuiltinAnalog, AnalogWithNoDetuneAndTwoSawsHasTheNotesFundamental)
{
    orvantix::platform::ScopedFlushToZero ftz;
    for (int n : { 45, 57, 69, 81 })
    {
        auto device = makeWith ("analog", { { "osc1", 0 }, { "osc2", 0 }, { "detune", 0 }, { "cutoff", 16000 } });
        const auto out = play (*device, n, 127, 1 << 20, 16384);
        // 4096 samples are more than eight time constants of the default attack, so the spectrum
        // is taken from a steady tone.
        const std::vector<double> tail (out.begin() + 4096, out.end());
        const double f = 440 * std::pow (2.0, (n - 69) / 12.0);
        EXPECT_NEAR (centsBetween (peakNear (tail, f, rate, 300), f), 0.0, 3.0) << n;
        // The peak search looks only around f and would miss a tone an octave too low, so the
        // level at f / 2 is compared as well.
        EXPECT_GT (magnitudeAt (tail, f, rate), 10 * magnitudeAt (tail, f / 2, rate)) << n;
    }
}

TEST (BuiltinAnalog, AReleasedNoteEndsInSilenceAndAShortNoteSoundsFromItsSample)
{
    orvantix::platform::ScopedFlushToZero ftz;
    auto device = makeWith ("analog", { { "release", 0.05f } });
    auto* analog = dynamic_cast<BuiltinAnalogProcessor*> (device.get());
    ASSERT_NE (analog, nullptr);

    // A 100-sample note inside one block, from sample 200.
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 127), 200);
    midi.addEvent (juce::MidiMessage::noteOff (1, 60), 300);
    device->processBlock (buffer, midi);
    // The buffer was never cleared, so exact zeros here mean that the device itself wrote the
    // silence before the note.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ (buffer.getSample (0, i), 0.0f);
    EXPECT_GT (buffer.getMagnitude (0, 200, 312), 1e-4f);

    // 0.05 s · ln 1000 ≈ 0.35 s after its note-off the voice has ended and the output is silent.
    for (int b = 0; b < 40; ++b)
    {
        buffer.clear();
        juce::MidiBuffer none;
        device->processBlock (buffer, none);
    }
    // 40 blocks are 20 480 samples; a release from full level needs about 16 600, and this note,
    // let go after 100 samples of attack, had reached only about 0.19.
    EXPECT_EQ (analog->voicePool().activeCount(), 0);
    EXPECT_EQ (buffer.getMagnitude (0, 0, 512), 0.0f);
}

TEST (BuiltinAnalog, AThirteenthNoteStealsTheVoiceStartedLongestAgo)
{
    auto device = make ("analog");
    auto* analog = dynamic_cast<BuiltinAnalogProcessor*> (device.get());
    juce::AudioBuffer<float> buffer (2, 64);
    for (int k = 0; k < 13; ++k)
    {
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 50 + k, (juce::uint8) 100), 0);
        device->processBlock (buffer, midi);
    }
    // Notes 50 to 61 fill voices 0 to 11 in order and stay held, so note 62 finds none idle and
    // takes voice 0 from note 50.
    const auto& pool = analog->voicePool();
    EXPECT_EQ (pool[0].note, 62);
    for (int k = 1; k < 12; ++k)
        EXPECT_EQ (pool[k].note, 50 + k);
}

TEST (BuiltinAnalog, TwelveVoicesStayFiniteAndBoundedAtEveryParameterExtreme)
{
    orvantix::platform::ScopedFlushToZero ftz;
    // 1.9953 is the gain of +6 dB. The tanh limits each voice and not their sum, hence the factor
    // of twelve: about 8.38.
    expectFiniteAndBoundedAtEveryExtreme ("analog", 0.35f * 1.9953f * 12.0f); // each voice within ±1 before the gain
}

TEST (BuiltinProtocol, InstrumentNotesMoveTheMetersThroughTheEditorSlot)
{
    expectNotesMoveTheMeters ("analog", 57);
}

TEST (BuiltinAnalog, StateRoundTripsItsParameterValues)
{
    // Each value differs from the default that the model uses, so a restore that did nothing could
    // not pass.
    expectStateRoundTrips ("analog", { { "osc1", 0.8f }, { "detune", 0.4f }, { "cutoff", 700 }, { "release", 1.5f }, { "volume", -12 } });
}
