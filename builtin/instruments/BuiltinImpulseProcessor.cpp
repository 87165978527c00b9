// Audio thread: processBlock; message thread: construction and preparation.
#include "builtin/instruments/BuiltinImpulseProcessor.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/instruments/BuiltinEnvelopes.h"
#include "builtin/instruments/BuiltinOscillators.h"

using namespace BuiltinParams;
using namespace BuiltinOscillators;

// Renders struck voices whose note number picks the sound for each sample, all under one kind of
// decay. A note-on fills the envelope and stores the tone's frequency in state1, which the tone
// branches then read. Noise voices share a single random sequence, so what one of them draws
// depends on which others are sounding.
BuiltinImpulseProcessor::BuiltinImpulseProcessor()
    : BuiltinPolyInstrument ("Impulse"),
      decay (addFloat (*this, "decay", "Decay", 0.02f, 2.0f, 0.001f, 0.4f, 0.25f)),
      stretch (addFloat (*this, "stretch", "Stretch", 0.25f, 4.0f, 0.01f, 1.0f, 1.0f)),
      volume (addVolume (-3.0f))
{
}

void BuiltinImpulseProcessor::reset()
{
    BuiltinPolyInstrument::reset();
    random.restart();
}

void BuiltinImpulseProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const float sr = (float) sampleRate;
    const auto env = BuiltinEnvelopes::Decay::make (get (decay), sampleRate);
    const float outGain = 0.45f * BuiltinFxMath::dbToGain (get (volume));

    // The tone's frequency is fixed when the note starts: a later stretch leaves it alone.
    auto onNoteOn = [this] (BuiltinVoice& v, int n, float) {
        v.env = 1.0f;
        v.phase = 0.0f;
        v.state1 = noteFrequency ((float) n) * get (stretch);
    };

    auto voiceValue = [&] (BuiltinVoice& v, bool& alive) {
        // An ended voice returns here before it draws a random number, so it does not shift the
        // sequence for the others.
        alive = env.step (v);
        if (! alive)
            return 0.0f;
        float l;
        if (v.note <= 39)
        {
            // The envelope drives the pitch as well as the level: with 60 Hz in state1 the tone
            // starts near 90 Hz and passes 60 Hz when the envelope reaches 0.5. A shorter decay
            // therefore also makes the pitch fall faster.
            advancePhase (v.phase, (v.env + 0.5f) * v.state1 / sr);
            l = sine (v.phase);
        }
        else if (v.note <= 49)
        {
            advancePhase (v.phase, v.state1 / sr);
            l = 0.3f * sine (v.phase) + 0.7f * (2.0f * random.uniform() - 1.0f);
        }
        else
        {
            // No phase or stored frequency is used in this range, so stretch has no effect on
            // these notes.
            l = 2.0f * random.uniform() - 1.0f;
        }
        return l * v.env * v.velocity;
    };

    renderVoices (buffer, midi, onNoteOn, voiceValue, [outGain] (float sum) { return std::tanh (outGain * sum); });
}
