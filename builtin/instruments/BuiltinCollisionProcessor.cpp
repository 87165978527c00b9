// Audio thread: processBlock; message thread: construction and preparation.
#include "builtin/instruments/BuiltinCollisionProcessor.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/instruments/BuiltinEnvelopes.h"
#include "builtin/instruments/BuiltinOscillators.h"

using namespace BuiltinParams;
using namespace BuiltinOscillators;

// Renders each struck voice as three sines that share one decay, with the second and third phases
// kept in phase2 and state1. A note-on sets the envelope to full, each sample multiplies it down,
// and the summed voices are soft-clipped. Settings are read once per block, so a new decay, mallet
// or brightness also reaches notes already sounding.
BuiltinCollisionProcessor::BuiltinCollisionProcessor()
    : BuiltinPolyInstrument ("Collision"),
      mallet (addChoice (*this, "mallet", "Mallet", { "Soft", "Med", "Hard" }, 1)),
      brightness (addFloat (*this, "brightness", "Brightness", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      decay (addFloat (*this, "decay", "Decay", 0.1f, 6.0f, 0.01f, 0.4f, 1.5f)),
      volume (addVolume())
{
}

void BuiltinCollisionProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const float sr = (float) sampleRate;
    // The mallet scales the whole voice and, a second time, its highest mode.
    const float b = 0.5f + 0.4f * (float) index (mallet);
    const float bright = get (brightness);
    // With Hard (b = 1.3) and brightness 0.5, second is 0.2 and third is 0.13, which the final
    // factor b raises to 0.169. At brightness 0 only the first mode is left.
    const float second = 0.4f * bright, third = 0.2f * bright * b;
    const auto env = BuiltinEnvelopes::Decay::make (get (decay), sampleRate);
    const float outGain = 0.45f * BuiltinFxMath::dbToGain (get (volume));

    auto onNoteOn = [] (BuiltinVoice& v, int, float) {
        // The decay only multiplies, so a voice left at 0 would end on its first step.
        v.env = 1.0f;
        v.phase = 0.0f;
        v.phase2 = 0.3f;
    };

    auto voiceValue = [&] (BuiltinVoice& v, bool& alive) {
        // The voice ends below 0.0005, about 7.6 decay times after the strike: some 11.4 s at the
        // default 1.5 s.
        alive = env.step (v);
        if (! alive)
            return 0.0f;
        const float dt = noteFrequency ((float) v.note) / sr;
        advancePhase (v.phase, dt);
        advancePhase (v.phase2, 2.76f * dt);
        advancePhase (v.state1, 5.4f * dt);
        const float s = sine (v.phase) + second * sine (v.phase2) + third * sine (v.state1);
        return v.velocity * v.env * s * b;
    };

    renderVoices (buffer, midi, onNoteOn, voiceValue, [outGain] (float sum) { return std::tanh (outGain * sum); });
}
