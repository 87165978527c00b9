// Audio thread: processBlock; message thread: construction and preparation.
#include "builtin/instruments/BuiltinAnalogProcessor.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/instruments/BuiltinEnvelopes.h"
#include "builtin/instruments/BuiltinOscillators.h"

using namespace BuiltinParams;
using namespace BuiltinOscillators;

// Creates the parameters in the order of the header's fields, then renders each voice through
// envelope, oscillators, filter and soft clip, in that order. The settings are read once per
// block, the feedback amount apart, so a change to the others is heard from the next block on.
BuiltinAnalogProcessor::BuiltinAnalogProcessor()
    : BuiltinPolyInstrument ("Analog"),
      osc1 (addFloat (*this, "osc1", "Osc1 Shape", 0.0f, 1.0f, 0.01f, 1.0f, 0.2f)),
      osc2 (addFloat (*this, "osc2", "Osc2 Shape", 0.0f, 1.0f, 0.01f, 1.0f, 0.7f)),
      detune (addFloat (*this, "detune", "Detune", 0.0f, 1.0f, 0.01f, 1.0f, 0.15f)),
      cutoff (addFloat (*this, "cutoff", "Cutoff", 40.0f, 16000.0f, 0.1f, 0.35f, 1800.0f)),
      reso (addFloat (*this, "reso", "Resonance", 0.0f, 1.0f, 0.01f, 1.0f, 0.2f)),
      attack (addFloat (*this, "attack", "Attack", 0.001f, 2.0f, 0.001f, 0.4f, 0.01f)),
      release (addFloat (*this, "release", "Release", 0.01f, 4.0f, 0.001f, 0.4f, 0.25f)),
      volume (addVolume())
{
}

void BuiltinAnalogProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const float sr = (float) sampleRate;
    const bool squareOne = get (osc1) >= 0.5f;
    const bool squareTwo = get (osc2) >= 0.5f;
    // A square second oscillator is tuned down and a saw up, by at most 5%: the default square at
    // detune 0.15 runs at 1 - 0.0075 = 0.9925 of the note.
    const float ratioTwo = squareTwo ? 1.0f - 0.05f * get (detune) : 1.0f + 0.05f * get (detune);
    const float a = std::exp (-BuiltinFxMath::twoPiF * get (cutoff) / sr);
    const auto env = BuiltinEnvelopes::Ar::make (get (attack), get (release), sampleRate);
    const float outGain = 0.35f * BuiltinFxMath::dbToGain (get (volume));

    auto voiceValue = [&] (BuiltinVoice& v, bool& alive) {
        alive = env.step (v);
        if (! alive)
            return 0.0f;
        const float f = noteFrequency ((float) v.note);
        const float dt = f / sr;
        advancePhase (v.phase, dt);
        const float o1 = squareOne ? square (v.phase, dt) : saw (v.phase, dt);
        const float dt2 = ratioTwo * f / sr;
        advancePhase (v.phase2, dt2);
        const float o2 = squareTwo ? square (v.phase2, dt2) : saw (v.phase2, dt2);
        // The envelope comes before the filter. The feedback is at most 0.3, so the state's total
        // weight, a + 0.3 * (1 - a), stays below 1 and the filter settles; at full resonance a
        // steady input is lifted by 1 / 0.7, about 1.43.
        const float x = v.velocity * v.env * 0.5f * (o1 + o2);
        // The feedback amount is read afresh for every voice and sample.
        v.state1 = a * v.state1 + (1.0f - a) * (x + 0.3f * get (reso) * v.state1);
        // Only the output is bent, not the state kept for the next sample. This bounds each voice
        // to ±1, but not their sum.
        return std::tanh (v.state1);
    };

    renderVoices (buffer, midi, builtinNoInitialiser, voiceValue, [outGain] (float sum) { return outGain * sum; });
}
