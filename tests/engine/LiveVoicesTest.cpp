/*
 * Checks the built-in sound sources one by one, without an engine: the bank of monitor voices, the
 * single preview voice and the test tone. For the two kinds of voice, an update function first
 * turns a block's MIDI into voice state, then a render function writes samples and moves the
 * envelopes on. That state lives in objects the caller owns and passes to each call, so the tests
 * can set it up or inspect it between blocks.
 */
#include "engine/LiveVoices.h"

#include <cmath>
#include <complex>
#include <gtest/gtest.h>
#include <vector>

namespace
{
// Puts every event on sample 0. The buffer keeps events of equal position in the order added, so
// the voices see them in list order.
juce::MidiBuffer notes (std::initializer_list<juce::MidiMessage> messages)
{
    juce::MidiBuffer midi;
    for (const auto& m : messages)
        midi.addEvent (m, 0);
    return midi;
}
} // namespace

TEST (LiveVoices, NinthMonitorNoteStealsTheQuietestVoice)
{
    LiveVoices::MonitorBank voices;
    std::vector<float> l (64), r (64);
    for (int n = 0; n < 8; ++n)
    {
        LiveVoices::updateMonitorVoices (voices, notes ({ juce::MidiMessage::noteOn (1, 60 + n, (juce::uint8) 100) }));
        LiveVoices::renderMonitorVoices (voices, l.data(), r.data(), 64, 48000.0, 0.4f); // earlier notes grow louder
    }
    // Voice 0 has been rendered eight times by now and voice 7 just once, for 64 samples, so voice
    // 7 is the quietest and gives up its slot.
    LiveVoices::updateMonitorVoices (voices, notes ({ juce::MidiMessage::noteOn (1, 80, (juce::uint8) 100) }));
    EXPECT_EQ (voices[7].note, 80); // the youngest voice had the lowest envelope
    EXPECT_EQ (voices[0].note, 60);

    LiveVoices::updateMonitorVoices (voices, notes ({ juce::MidiMessage::noteOff (1, 61), juce::MidiMessage::allNotesOff (1) }));
    for (auto& v : voices)
        EXPECT_FALSE (v.active.load());
    EXPECT_EQ (voices[0].velocity.load(), 0.0f);

    LiveVoices::resetMonitorVoices (voices);
    for (auto& v : voices)
        EXPECT_EQ (v.envelope.load(), 0.0f);
}

TEST (LiveVoices, MonitorVoiceSumsThreePartialsAtTheGivenGain)
{
    LiveVoices::MonitorBank voices;
    voices[0].note = 69;
    voices[0].active = true;
    voices[0].velocity = 1.0f;
    voices[0].envelope = 1.0f; // at its target already: no attack in the way

    // 1200 samples at 48 kHz hold whole periods of 440, 880 and 1320 Hz, so each partial's amplitude is read
    // exactly from one term of a discrete Fourier transform, with nothing leaking from the others.
    constexpr int frames = 1200;
    constexpr double rate = 48000.0;
    constexpr float monitorGain = 0.5f;
    std::vector<float> l (frames, 0.0f), r (frames, 0.0f);
    LiveVoices::renderMonitorVoices (voices, l.data(), r.data(), frames, rate, monitorGain);
    EXPECT_EQ (l, r);

    auto amplitudeAt = [&] (double frequency) {
        std::complex<double> sum;
        for (int i = 0; i < frames; ++i)
            sum += (double) l[(size_t) i] * std::polar (1.0, -2.0 * M_PI * frequency * i / rate);
        // A sine of amplitude A sums to A * frames / 2 at its own frequency, hence the factor 2 /
        // frames.
        return 2.0 * std::abs (sum) / frames;
    };
    // Partials 0.72, 0.22 and 0.08 of the fundamental and its second and third harmonic, at dryMonitorGain x 0.22.
    const double outputGain = monitorGain * 0.22;
    EXPECT_NEAR (amplitudeAt (440.0), 0.72 * outputGain, 1e-4);
    EXPECT_NEAR (amplitudeAt (880.0), 0.22 * outputGain, 1e-4);
    EXPECT_NEAR (amplitudeAt (1320.0), 0.08 * outputGain, 1e-4);
    // Multiples of 40 Hz, the spacing 48000 / 1200 gives; 1760 and 2200 would be the fourth and
    // fifth harmonic.
    for (double other : { 40.0, 200.0, 640.0, 1000.0, 1760.0, 2200.0 }) // whole periods too
        EXPECT_NEAR (amplitudeAt (other), 0.0, 1e-4) << other;
}

TEST (LiveVoices, PreviewSawReachesSixtyThreePercentAfterTenMilliseconds)
{
    PreviewVoice voice;
    LiveVoices::updatePreviewVoice (voice, notes ({ juce::MidiMessage::noteOn (1, 69, (juce::uint8) 127) }));
    EXPECT_TRUE (voice.active);
    juce::AudioBuffer<float> view (2, 480);
    view.clear();
    LiveVoices::renderPreviewVoice (voice, view, 480, 48000.0);
    // 480 samples at 48 kHz are 10 ms, one time constant of the attack: 1 - 1/e is about 0.632.
    EXPECT_NEAR (voice.envelope, 1.0f - std::exp (-1.0f), 0.01f);

    LiveVoices::updatePreviewVoice (voice, notes ({ juce::MidiMessage::noteOff (1, 70) }));
    EXPECT_TRUE (voice.active); // another note's release leaves it sounding
    // In MIDI a note-on with velocity 0 counts as a note-off, so this must end the voice.
    LiveVoices::updatePreviewVoice (voice, notes ({ juce::MidiMessage::noteOn (1, 69, (juce::uint8) 0) }));
    EXPECT_FALSE (voice.active);
}

TEST (LiveVoices, TestToneAmplitudeAndPhaseCarry)
{
    struct Case { float gain; double frequency; };
    for (const auto& c : { Case { 0.501187f, 1000.0 }, Case { 0.001f, 440.0 } })
    {
        std::vector<float> l (960, 0.0f), r (960, 0.0f);
        float phase = 0.0f;
        LiveVoices::renderTestTone (l.data(), r.data(), 480, 48000.0, (float) c.frequency, c.gain, phase);
        // Continues from the phase the first call left. At 440 Hz that call covers 4.4 periods, so
        // restarting at zero would show at samples 480 and 959; at 1000 Hz it covers exactly 10
        // and would hide it.
        LiveVoices::renderTestTone (l.data() + 480, r.data() + 480, 480, 48000.0, (float) c.frequency, c.gain, phase);
        for (int i : { 0, 13, 479, 480, 959 })
            EXPECT_NEAR (l[(size_t) i], c.gain * std::sin (2 * M_PI * c.frequency * i / 48000.0), c.gain * 1e-3) << i;
        EXPECT_GE (phase, 0.0f);
        EXPECT_LT (phase, 2.0f * (float) M_PI);
    }
}
