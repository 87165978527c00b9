// Audio thread: processBlock; message thread: construction and preparation.
#include "builtin/instruments/BuiltinElectricProcessor.h"
#include "builtin/instruments/BuiltinEnvelopes.h"
#include "builtin/instruments/BuiltinOscillators.h"

using namespace BuiltinParams;
using namespace BuiltinOscillators;

// Renders each voice as a sine whose frequency is modulated by a much faster sine, adds an
// unmodulated octave partial, and scales both by one decay. A strike refills the envelope that
// each sample then multiplies down, and the summed voices are soft-clipped at the end.
BuiltinElectricProcessor::BuiltinElectricProcessor()
    : BuiltinPolyInstrument ("Electric"),
      mallet (addFloat (*this, "mallet", "Mallet", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      tine (addFloat (*this, "tine", "Tine", 0.0f, 1.0f, 0.01f, 1.0f, 0.6f)),
      tone (addFloat (*this, "tone", "Tone", 0.0f, 1.0f, 0.01f, 1.0f, 0.55f)),
      decay (addFloat (*this, "decay", "Decay", 0.1f, 4.0f, 0.01f, 0.4f, 1.2f)),
      volume (addVolume())
{
}

void BuiltinElectricProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const float sr = (float) sampleRate;
    // The ratio runs from 14 to 18 times the note, 16 at the default mallet.
    const float modulatorRatio = 14.0f + 4.0f * get (mallet);
    // At the default tine of 0.6 the depth is 0.012, so the carrier's frequency swings by 1.2%
    // each way. The envelope does not scale it, so the swing stays the same as the note fades.
    const float depth = 0.02f * get (tine);
    const float octave = 0.15f * get (tone);
    const auto env = BuiltinEnvelopes::Decay::make (get (decay), sampleRate);
    const float outGain = 0.5f * BuiltinFxMath::dbToGain (get (volume));

    // Every strike, a retrigger included, restarts at full level with the carrier and modulator
    // at 0; the octave partial keeps its phase.
    auto strike = [] (BuiltinVoice& v, int, float) noexcept {
        v.phase = 0.0f;
        v.phase2 = 0.0f;
        v.env = 1.0f;
    };

    auto voiceValue = [&] (BuiltinVoice& v, bool& alive) {
        alive = env.step (v);
        if (! alive)
            return 0.0f;
        const float f = noteFrequency ((float) v.note);
        // The modulator moves first because its new value sets the carrier's step in this same
        // sample.
        advancePhase (v.phase2, modulatorRatio * f / sr);
        const float m = sine (v.phase2);
        advancePhase (v.phase, f * (1.0f + depth * m) / sr);
        // Here state1 is the octave partial's phase in cycles, not a filter memory.
        advancePhase (v.state1, 2.0f * f / sr);
        return v.env * (sine (v.phase) + octave * sine (v.state1)) * v.velocity;
    };

    renderVoices (buffer, midi, strike, voiceValue, [outGain] (float sum) { return std::tanh (outGain * sum); });
}
