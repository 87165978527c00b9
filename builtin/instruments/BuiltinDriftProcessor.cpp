// Audio thread: processBlock; message thread: construction and preparation.
#include "builtin/instruments/BuiltinDriftProcessor.h"
#include "builtin/instruments/BuiltinEnvelopes.h"
#include "builtin/instruments/BuiltinOscillators.h"

using namespace BuiltinParams;
using namespace BuiltinOscillators;

// Renders each voice as an oscillator plus a quieter upper sine, filtered and then scaled by its
// envelope, while one wobble held in the processor bends the pitch of all voices together. In each
// sample the wobble moves first and the voices then read its factor m, so that order must be kept.
BuiltinDriftProcessor::BuiltinDriftProcessor()
    : BuiltinPolyInstrument ("Drift"),
      shape (addFloat (*this, "shape", "Shape", 0.0f, 1.0f, 0.01f, 1.0f, 0.35f)),
      drift (addFloat (*this, "drift", "Drift", 0.0f, 1.0f, 0.01f, 1.0f, 0.4f)),
      cutoff (addFloat (*this, "cutoff", "Cutoff", 40.0f, 16000.0f, 0.1f, 0.35f, 2200.0f)),
      strength (addFloat (*this, "strength", "Strength", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      volume (addVolume())
{
}

void BuiltinDriftProcessor::reset()
{
    // The wobble's phase belongs to no voice and is private to this class, so the base reset
    // cannot reach it.
    BuiltinPolyInstrument::reset();
    modulationPhase = 0.0f;
}

void BuiltinDriftProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const float sr = (float) sampleRate;
    const float shapeValue = get (shape);
    const float depth = get (drift) * 0.02f;
    const float upper = 0.3f * get (strength);
    const float a = std::exp (-BuiltinFxMath::twoPiF * get (cutoff) / sr);
    const float outGain = 0.4f * BuiltinFxMath::dbToGain (get (volume));
    const float modulationStep = 0.2f / sr;
    float m = 1.0f;

    // Moving the phase inside voiceValue instead would speed the wobble up with every added voice.
    // One cycle takes 5 s, and the default drift of 0.4 gives a depth of 0.008, so the pitch
    // swings by 0.8% each way.
    auto everySample = [&] {
        advancePhase (modulationPhase, modulationStep);
        m = 1.0f + std::sin (BuiltinFxMath::twoPiF * modulationPhase) * depth;
    };

    auto voiceValue = [&] (BuiltinVoice& v, bool& alive) {
        // The glide is fixed per sample, not per second: a release from full level takes about
        // 1380 samples, or 29 ms at 48 kHz.
        alive = BuiltinEnvelopes::smoothStep (v);
        if (! alive)
            return 0.0f;
        const float f = noteFrequency ((float) v.note) * m;
        const float dt = f / sr;
        advancePhase (v.phase, dt);
        const float o = shapeValue < 0.33f ? sine (v.phase) : shapeValue < 0.66f ? triangle (v.phase, dt) : saw (v.phase, dt);
        // The partial is built from the wobbled f, so it follows the pitch. For a 440 Hz note it
        // lies at 884.4 Hz, 4.4 Hz above the true octave.
        advancePhase (v.phase2, 2.01f * f / sr);
        const float x = o + upper * sine (v.phase2);
        v.state1 = a * v.state1 + (1.0f - a) * x;
        return v.env * v.state1 * v.velocity;
    };

    renderVoicesEachSample (buffer, midi, builtinNoInitialiser, everySample, voiceValue,
                            [outGain] (float sum) { return std::tanh (outGain * sum); });
}
