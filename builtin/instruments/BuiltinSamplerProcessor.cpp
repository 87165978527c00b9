// Audio thread: processBlock; message thread: construction and preparation.
#include "builtin/instruments/BuiltinSamplerProcessor.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/instruments/BuiltinEnvelopes.h"
#include "builtin/instruments/BuiltinOscillators.h"

using namespace BuiltinParams;
using namespace BuiltinOscillators;

// Plays each note as two sawtooth waves, one tuned below and one above it, under an attack-release
// envelope. The constructor registers the controls; processBlock reads them once per block and
// passes renderVoices a function that advances both phases of a voice, after which the summed
// voices go through tanh.
BuiltinSamplerProcessor::BuiltinSamplerProcessor()
    : BuiltinPolyInstrument ("Sampler"),
      attack (addFloat (*this, "attack", "Attack", 0.001f, 2.0f, 0.001f, 0.4f, 0.02f)),
      release (addFloat (*this, "release", "Release", 0.01f, 4.0f, 0.001f, 0.4f, 0.4f)),
      detune (addFloat (*this, "detune", "Detune", 0.0f, 1.0f, 0.01f, 1.0f, 0.1f)),
      volume (addVolume())
{
}

void BuiltinSamplerProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const float sr = (float) sampleRate;
    // At detune 0.1 the ratios are 0.997 and 1.003; at 0 both are 1 and the saws share one
    // frequency.
    const float ratioA = 1.0f - 0.03f * get (detune), ratioB = 1.0f + 0.03f * get (detune);
    const auto env = BuiltinEnvelopes::Ar::make (get (attack), get (release), sampleRate);
    const float outGain = 0.35f * BuiltinFxMath::dbToGain (get (volume));

    auto voiceValue = [&] (BuiltinVoice& v, bool& alive) {
        alive = env.step (v);
        if (! alive)
            return 0.0f;
        const float f = noteFrequency ((float) v.note);
        const float dtA = ratioA * f / sr, dtB = ratioB * f / sr;
        advancePhase (v.phase, dtA);
        advancePhase (v.phase2, dtB);
        // The factor 0.5 averages the two saws, so the pair peaks no higher than one saw alone.
        return v.env * 0.5f * (saw (v.phase, dtA) + saw (v.phase2, dtB)) * v.velocity;
    };

    renderVoices (buffer, midi, builtinNoInitialiser, voiceValue, [outGain] (float sum) { return std::tanh (outGain * sum); });
}
