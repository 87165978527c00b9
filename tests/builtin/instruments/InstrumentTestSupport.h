#pragma once
// Helpers of the instrument tests: double-precision oscillator forms for the models, playing
// one note through a device in blocks, and the checks every instrument shares (bounds at the
// parameter extremes, release to silence, state round trip, notes over TCP).

#include "builtin/instruments/BuiltinPolyInstrument.h"
#include "support/BuiltinTestSupport.h"
#include "support/HostProcess.h"
#include "support/MeterWait.h"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace instrumenttest
{
inline double blepModel (double t, double dt)
{
    if (t < dt)
        return 2 * (t / dt) - (t / dt) * (t / dt) - 1;
    if (t > 1 - dt)
        return ((t - 1) / dt) * ((t - 1) / dt) + 2 * ((t - 1) / dt) + 1;
    return 0;
}

inline double oscModel (bool isSquare, double t, double dt)
{
    if (! isSquare)
        return 2 * t - 1 - blepModel (t, dt);
    const double u = std::fmod (t + 0.5, 1.0);
    return (t < 0.5 ? 1 : -1) + blepModel (t, dt) - blepModel (u, dt);
}

/** Runs the device over `frames` samples in 512-sample blocks with the given MIDI per block start. */
inline std::vector<double> play (juce::AudioProcessor& device, int n, int vel, int held, int frames, int block = 512)
{
    std::vector<double> out;
    for (int start = 0; start < frames; start += block)
    {
        const int len = std::min (block, frames - start);
        juce::AudioBuffer<float> buffer (2, len);
        buffer.clear();
        juce::MidiBuffer midi;
        if (start == 0)
            midi.addEvent (juce::MidiMessage::noteOn (1, n, (juce::uint8) vel), 0);
        if (held >= start && held < start + len)
            midi.addEvent (juce::MidiMessage::noteOff (1, n), held - start);
        device.processBlock (buffer, midi);
        for (int i = 0; i < len; ++i)
        {
            EXPECT_EQ (buffer.getSample (0, i), buffer.getSample (1, i));
            out.push_back (buffer.getSample (0, i));
        }
    }
    return out;
}

/** The largest distance between a device's output and its model. */
inline double worstDifference (const std::vector<double>& got, const std::vector<double>& want)
{
    double worst = 0;
    for (size_t i = 0; i < std::min (got.size(), want.size()); ++i)
        worst = std::max (worst, std::abs (got[i] - want[i]));
    return worst;
}

/** For each setting of the table and each note: one note at velocity byte vel, released at
    sample `held`, played in blocks of `block` samples, stays within 2e-3 of
    model (setting, note, vel, held, frames) over `frames` samples. */
template <typename Model>
void expectFollowsModel (const char* kind, const std::vector<builtintest::Params>& table, const std::vector<int>& notes, int vel,
                         int held, int frames, int block, Model&& model)
{
    for (const auto& p : table)
        for (int n : notes)
        {
            auto device = builtintest::makeWith (kind, p);
            const auto got = play (*device, n, vel, held, frames, block);
            EXPECT_LT (worstDifference (got, model (p, n, vel, held, frames)), 2e-3) << kind << " " << testing::PrintToString (p) << " note " << n;
        }
}

/** Twelve notes across the keyboard at full velocity, under 64 settings with every parameter at
    one end of its range or the other: every sample is finite and within ±bound. */
inline void expectFiniteAndBoundedAtEveryExtreme (juce::AudioProcessor& device, float bound)
{
    auto& params = device.getParameters();
    juce::Random random (9);
    for (int setting = 0; setting < 64; ++setting)
    {
        for (auto* p : params)
            p->setValueNotifyingHost (random.nextBool() ? 0.0f : 1.0f);
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        for (int k = 0; k < 12; ++k)
            midi.addEvent (juce::MidiMessage::noteOn (1, 10 * k + 7, (juce::uint8) 127), k);
        for (int b = 0; b < 4; ++b)
        {
            device.processBlock (buffer, midi);
            midi.clear();
            for (int i = 0; i < 512; ++i)
            {
                const float v = buffer.getSample (0, i);
                ASSERT_TRUE (std::isfinite (v)) << device.getName() << " setting " << setting;
                ASSERT_LE (std::abs (v), bound) << device.getName() << " setting " << setting;
            }
        }
        device.reset();
    }
}

/** The same for a fresh device of the kind. */
inline void expectFiniteAndBoundedAtEveryExtreme (const char* kind, float bound)
{
    auto device = builtintest::make (kind);
    expectFiniteAndBoundedAtEveryExtreme (*device, bound);
}

/** Holds a note for `held` samples, releases it, and runs `after` more samples: the voice has
    ended and the next block is exactly silent. */
inline void expectReleaseToSilence (juce::AudioProcessor& device, int held, int after)
{
    auto* instrument = dynamic_cast<BuiltinPolyInstrument*> (&device);
    ASSERT_NE (instrument, nullptr);
    play (device, 60, 127, held, held + after);
    EXPECT_EQ (instrument->voicePool().activeCount(), 0) << device.getName();
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer none;
    device.processBlock (buffer, none);
    EXPECT_EQ (buffer.getMagnitude (0, 0, 512), 0.0f) << device.getName();
}

/** The saved state of a device with these values restores every parameter into a fresh one. */
inline void expectStateRoundTrips (const char* kind, const builtintest::Params& values)
{
    auto device = builtintest::makeWith (kind, values);
    juce::MemoryBlock state;
    device->getStateInformation (state);
    auto restored = builtintest::make (kind);
    restored->setStateInformation (state.getData(), (int) state.getSize());
    for (int k = 0; k < device->getParameters().size(); ++k)
        EXPECT_FLOAT_EQ (restored->getParameters()[k]->getValue(), device->getParameters()[k]->getValue()) << kind << " " << k;
}

/** In the real program: the instrument loaded into the "editor" slot is silent, note_on makes
    the master meter move and note_off lets it fall back to silence. */
inline void expectNotesMoveTheMeters (const char* kind, int note)
{
    orvantix::test::RunningHost host;
    using orvantix::test::meterWhen;
    ASSERT_TRUE (host.start());
    ASSERT_EQ (host.send ("{\"cmd\":\"load_plugin\",\"path\":\"builtin:" + std::string (kind) + "\"}")["ok"], juce::var (true)) << kind;
    EXPECT_LT (meterWhen (host, [] (double m) { return m < 1e-4; }), 1e-4) << kind << ": silent before a note";
    const auto number = std::to_string (note);
    ASSERT_EQ (host.send ("{\"cmd\":\"note_on\",\"note\":" + number + ",\"velocity\":0.9}")["ok"], juce::var (true)) << kind;
    EXPECT_GT (meterWhen (host, [] (double m) { return m > 0.01; }), 0.01) << kind << ": the note sounds";
    ASSERT_EQ (host.send ("{\"cmd\":\"note_off\",\"note\":" + number + "}")["ok"], juce::var (true)) << kind;
    EXPECT_LT (meterWhen (host, [] (double m) { return m < 1e-4; }), 1e-4) << kind << ": and releases to silence";
}
} // namespace instrumenttest
