// Sampler against a double-precision model of its voice, its fundamental, its release to
// silence, bounds over the parameter extremes and its state.
#include "builtin/instruments/BuiltinSamplerProcessor.h"
#include "builtin/instruments/InstrumentTestSupport.h"
#include "support/BuiltinTestSupport.h"
#include "support/FrequencyProbe.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace builtintest;
using namespace instrumenttest;

namespace
{
// Sets the model's phase steps and envelope constants and the frequencies probed in the spectrum.
// The device has to run at the same rate, or its saws would wrap on other samples than the
// model's.
constexpr double rate = 48000.0;

std::vector<double> samplerModel (const Params& p, int n, int vel, int held, int frames)
{
    auto at = [&] (const char* id, double fallback) { return p.count (id) ? (double) p.at (id) : fallback; };
    // Time constants: the default attack of 0.02 s is 960 samples to reach about 63 %, and the
    // default release of 0.4 s is 19 200 samples to fall to about 37 %.
    const double att = std::exp (-1 / (at ("attack", 0.02) * rate)), rel = std::exp (-1 / (at ("release", 0.4) * rate));
    const double detune = at ("detune", 0.1), g = std::pow (10.0, at ("volume", -6) / 20);
    const double f = 440 * std::pow (2.0, (n - 69) / 12.0);
    // The two saws move apart evenly around the note. Detune 0.1 puts them 0.3 % away, about 5
    // cents each, and detune 1 puts them 3 % away, about half a semitone.
    const double dtA = (1 - 0.03 * detune) * f / rate, dtB = (1 + 0.03 * detune) * f / rate;
    // The phases advance in single precision, as the device's do, so that both wrap on the same sample.
    double env = 0;
    float a = 0, b = 0;
    std::vector<double> out ((size_t) frames, 0.0);
    for (int i = 0; i < frames; ++i)
    {
        const double target = i >= held ? 0 : 1;
        const double c = target > env ? att : rel;
        env = c * env + target * (1 - c);
        // Only a released voice may end here. With an attack of 2 s the level starts near 0.00001,
        // and without the first condition the note would stop at once.
        if (i >= held && env < 0.001)
            break;
        a += (float) dtA;
        a -= std::floor (a);
        b += (float) dtB;
        b -= std::floor (b);
        // Halving keeps the pair at the level of one saw: at detune 0 both phases are equal and
        // the sum is exactly a single saw.
        const double sum = env * 0.5 * (oscModel (false, a, dtA) + oscModel (false, b, dtB)) * vel / 127.0;
        out[(size_t) i] = std::tanh (0.35 * g * sum);
    }
    return out;
}
} // namespace

TEST (BuiltinSampler, OneVoiceFollowsTheModelForATableOfSettings)
{
    orvantix::platform::ScopedFlushToZero ftz;
    // The second row ends about 3316 samples after its release, so silence is compared as well.
    // The third is released at a level near 0.05, long before its attack is done.
    const std::vector<Params> table {
        {},
        { { "detune", 0 }, { "attack", 0.001f }, { "release", 0.01f } },
        { { "detune", 1 }, { "attack", 2 }, { "release", 4 }, { "volume", 6 } },
    };
    // Here the release at 5000 is the first sample of a block of 500. At note 120 a cycle is under
    // six samples, so the smoothed steps fill about a third of it.
    expectFollowsModel ("sampler", table, { 33, 72, 120 }, 90, 5000, 12000, 500, samplerModel);
}

TEST (BuiltinSampler, UndetunedSawsHaveTheNotesFundamental)
{
    orvantix::platform::ScopedFlushToZero ftz;
    for (int n : { 40, 60, 76 })
    {
        auto device = makeWith ("sampler", { { "detune", 0 } });
        const auto out = play (*device, n, 127, 1 << 20, 16384);
        // By sample 4096 the default attack has reached about 98.6 %, so the level hardly moves in
        // the part that is measured.
        const std::vector<double> tail (out.begin() + 4096, out.end());
        const double f = 440 * std::pow (2.0, (n - 69) / 12.0);
        EXPECT_NEAR (centsBetween (peakNear (tail, f, rate, 300), f), 0.0, 3.0) << n;
        // A saw an octave too low would still have a harmonic at f and pass the pitch check; it
        // would show itself at f / 2.
        EXPECT_GT (magnitudeAt (tail, f, rate), 10 * magnitudeAt (tail, f / 2, rate)) << n;
    }
}

TEST (BuiltinSampler, ReleasesToSilenceAndStaysBoundedWithTwelveVoices)
{
    orvantix::platform::ScopedFlushToZero ftz;
    auto device = make ("sampler");
    auto* sampler = dynamic_cast<BuiltinSamplerProcessor*> (device.get());
    ASSERT_NE (sampler, nullptr);
    // A fixed seed repeats the same 32 settings on every run, so a failure can be reproduced.
    juce::Random random (5);
    for (int setting = 0; setting < 32; ++setting)
    {
        for (auto* p : device->getParameters())
            p->setValueNotifyingHost (random.nextBool() ? 0.0f : 1.0f);
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        for (int k = 0; k < 12; ++k)
            midi.addEvent (juce::MidiMessage::noteOn (1, 10 * k + 7, (juce::uint8) 127), k);
        // This block lets all twelve notes start before any note-off; the releases come 100
        // samples into the next one.
        device->processBlock (buffer, midi);
        midi.clear();
        for (int k = 0; k < 12; ++k)
            midi.addEvent (juce::MidiMessage::noteOff (1, 10 * k + 7), 100);
        // The longest release, 4 s, falls from 1 below 0.001 in 4 · ln 1000 ≈ 27.6 s: 2591 blocks.
        for (int b = 0; b < 2700 && sampler->voicePool().activeCount() > 0; ++b)
        {
            device->processBlock (buffer, midi);
            // The note-offs must go in only once, with the first pass; later passes just let the
            // voices fade, and the loop stops as soon as none is active.
            midi.clear();
            for (int i = 0; i < 512; ++i)
                ASSERT_TRUE (std::isfinite (buffer.getSample (0, i)) && std::abs (buffer.getSample (0, i)) <= 1.0f);
        }
        EXPECT_EQ (sampler->voicePool().activeCount(), 0)
            << sampler->voicePool()[0].env << " " << sampler->voicePool()[0].released << " " << device->getParameters()[1]->getValue();
        // The device is not reset between settings, so a voice still sounding here would carry
        // over into the next one. The block must be exactly zero although the buffer still holds
        // the last tail.
        device->processBlock (buffer, midi);
        EXPECT_EQ (buffer.getMagnitude (0, 0, 512), 0.0f);
    }
}

TEST (BuiltinSampler, StateRoundTripsAndIgnoresSampleKeys)
{
    auto device = makeWith ("sampler", { { "detune", 0.7f }, { "release", 2 } });
    juce::MemoryBlock state;
    device->getStateInformation (state);
    auto restored = make ("sampler");
    restored->setStateInformation (state.getData(), (int) state.getSize());
    for (int k = 0; k < device->getParameters().size(); ++k)
        EXPECT_FLOAT_EQ (restored->getParameters()[k]->getValue(), device->getParameters()[k]->getValue()) << k;
    // Keys the test expects to have no effect, including a path to a file that does not exist,
    // beside a single parameter.
    const juce::String withZones = R"({"v":2,"path":"/nonexistent.wav","zones":[1,2],"params":{"detune":0.2}})";
    restored->setStateInformation (withZones.toRawUTF8(), (int) withZones.getNumBytesAsUTF8());
    // Detune was 0.7 after the first restore, so 0.2 shows that the second state was applied and
    // not rejected as a whole. getValue is normalised, and equals the stored number because the
    // range is 0 to 1.
    EXPECT_FLOAT_EQ (restored->getParameters()[2]->getValue(), 0.2f);
}
