// Audio thread: processBlock; message thread: construction and preparation.
#include "builtin/instruments/BuiltinWavetableProcessor.h"
#include "builtin/instruments/BuiltinEnvelopes.h"
#include "builtin/instruments/BuiltinOscillators.h"

using namespace BuiltinParams;
using namespace BuiltinOscillators;

// Builds each voice's sample from two neighbouring waveforms read at the same phase and crossfaded
// by Position. processBlock reads the parameters once per block; voiceValue combines them with the
// voice's own phase, envelope and filter state. renderVoices receives that lambda along with the
// one that shapes the sum of the voices.
BuiltinWavetableProcessor::BuiltinWavetableProcessor()
    : BuiltinPolyInstrument ("Wavetable"),
      position (addFloat (*this, "position", "Position", 0.0f, 1.0f, 0.01f, 1.0f, 0.25f)),
      warp (addFloat (*this, "warp", "Warp", 0.0f, 1.0f, 0.01f, 1.0f, 0.25f)),
      cutoff (addFloat (*this, "cutoff", "Cutoff", 40.0f, 16000.0f, 0.1f, 0.35f, 4000.0f)),
      volume (addVolume())
{
}

void BuiltinWavetableProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const float sr = (float) sampleRate;
    const float p = get (position);
    const float w = get (warp);
    const float drive = 1.0f + 4.0f * w;
    // One-pole coefficient: a cutoff of 4000 Hz at 48 kHz gives exp(-0.52), about 0.59, so a lower
    // cutoff keeps more of the old state.
    const float a = std::exp (-BuiltinFxMath::twoPiF * get (cutoff) / sr);
    const float outGain = 0.35f * BuiltinFxMath::dbToGain (get (volume));

    auto voiceValue = [&] (BuiltinVoice& v, bool& alive) {
        alive = BuiltinEnvelopes::smoothStep (v);
        if (! alive)
            return 0.0f;
        const float dt = noteFrequency ((float) v.note) / sr;
        const float t = advancePhase (v.phase, dt);
        float x;
        if (p < 0.33f)
        {
            const float s = sine (t);
            x = s + (triangle (t, dt) - s) * p / 0.33f;
        }
        else if (p < 0.66f)
        {
            // At p = 0.5 the blend is 0.17 / 0.33, about 52 percent saw.
            const float tr = triangle (t, dt);
            x = tr + (saw (t, dt) - tr) * (p - 0.33f) / 0.33f;
        }
        else
        {
            const float sw = saw (t, dt);
            // This segment is 0.34 wide, so p = 1 gives the pure square.
            x = sw + (square (t, dt) - sw) * (p - 0.66f) / 0.34f;
        }
        // Warp sets both drive and mix: 0 leaves x unchanged, 1 gives tanh (5x) alone.
        const float y = std::tanh (drive * x) * w + x * (1.0f - w);
        // The cutoff filters the shaped wave, as the one-pole of the other oscillator instruments.
        v.state1 = a * v.state1 + (1.0f - a) * y;
        return v.env * v.state1 * v.velocity;
    };

    renderVoices (buffer, midi, builtinNoInitialiser, voiceValue, [outGain] (float sum) { return std::tanh (outGain * sum); });
}
