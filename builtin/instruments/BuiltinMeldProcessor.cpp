// Audio thread: processBlock; message thread: construction.
#include "builtin/instruments/BuiltinMeldProcessor.h"
#include "builtin/instruments/BuiltinEnvelopes.h"
#include "builtin/instruments/BuiltinOscillators.h"

using namespace BuiltinParams;
using namespace BuiltinOscillators;

// Turns each held note into two oscillators, mixes them, smooths the mix with a one-pole low-pass
// and scales it by envelope and velocity. The constructor registers the controls; processBlock
// reads them once per block and hands a per-voice function to renderVoices, which sums the voices
// and passes the sum through tanh. Phases and filter memory live in the voice, so notes do not
// disturb each other.
BuiltinMeldProcessor::BuiltinMeldProcessor()
    : BuiltinPolyInstrument ("Meld"),
      engineA (addFloat (*this, "engineA", "Engine A", 0.0f, 1.0f, 0.01f, 1.0f, 0.3f)),
      engineB (addFloat (*this, "engineB", "Engine B", 0.0f, 1.0f, 0.01f, 1.0f, 0.7f)),
      blend (addFloat (*this, "blend", "Blend", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      cutoff (addFloat (*this, "cutoff", "Cutoff", 40.0f, 16000.0f, 0.1f, 0.35f, 3000.0f)),
      volume (addVolume())
{
}

void BuiltinMeldProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const float sr = (float) sampleRate;
    const bool sawA = get (engineA) >= 0.5f;
    const bool squareB = get (engineB) >= 0.5f;
    // The offset makes the two engines beat: at A4 (440 Hz) the square runs at 435.6 Hz and the
    // triangle at 444.4 Hz.
    const float ratioB = squareB ? 0.99f : 1.01f;
    const float mix = get (blend);
    const float a = std::exp (-BuiltinFxMath::twoPiF * get (cutoff) / sr);
    const float outGain = 0.4f * BuiltinFxMath::dbToGain (get (volume));

    auto voiceValue = [&] (BuiltinVoice& v, bool& alive) {
        alive = BuiltinEnvelopes::smoothStep (v);
        if (! alive)
            return 0.0f;
        const float f = noteFrequency ((float) v.note);
        const float dt = f / sr;
        advancePhase (v.phase, dt);
        const float oa = sawA ? saw (v.phase, dt) : sine (v.phase);
        const float dt2 = ratioB * f / sr;
        advancePhase (v.phase2, dt2);
        const float ob = squareB ? square (v.phase2, dt2) : triangle (v.phase2, dt2);
        const float x = oa * (1.0f - mix) + ob * mix;
        // The weights a and 1 - a sum to 1, so a steady input passes at its own level whatever the
        // cutoff.
        v.state1 = a * v.state1 + (1.0f - a) * x;
        return v.env * v.state1 * v.velocity;
    };

    renderVoices (buffer, midi, builtinNoInitialiser, voiceValue, [outGain] (float sum) { return std::tanh (outGain * sum); });
}
