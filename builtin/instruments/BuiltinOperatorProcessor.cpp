// Audio thread: processBlock; message thread: construction and preparation.
#include "builtin/instruments/BuiltinOperatorProcessor.h"
#include "builtin/instruments/BuiltinEnvelopes.h"
#include "builtin/instruments/BuiltinOscillators.h"

using namespace BuiltinParams;
using namespace BuiltinOscillators;

// Produces each note from a sine whose frequency is moved every sample by a second sine. The
// constructor registers the controls; processBlock reads them once per block and gives
// renderVoices a function that steps the envelope, then the modulator, then the carrier. That
// order matters, because the carrier's increment uses the modulator value of the same sample,
// while feedback uses the one before, kept in the voice.
BuiltinOperatorProcessor::BuiltinOperatorProcessor()
    : BuiltinPolyInstrument ("Operator"),
      ratio (addFloat (*this, "ratio", "Ratio", 0.25f, 8.0f, 0.01f, 0.5f, 2.0f)),
      index (addFloat (*this, "index", "Index", 0.0f, 1.0f, 0.01f, 1.0f, 0.4f)),
      feedback (addFloat (*this, "feedback", "Feedback", 0.0f, 1.0f, 0.01f, 1.0f, 0.1f)),
      attack (addFloat (*this, "attack", "Attack", 0.001f, 2.0f, 0.001f, 0.4f, 0.005f)),
      release (addFloat (*this, "release", "Release", 0.01f, 4.0f, 0.001f, 0.4f, 0.35f)),
      volume (addVolume())
{
}

void BuiltinOperatorProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const float sr = (float) sampleRate;
    const float modulatorRatio = get (ratio);
    const float deviation = 8.0f * get (index);
    const float selfFeedback = get (feedback);
    const auto env = BuiltinEnvelopes::Ar::make (get (attack), get (release), sampleRate);
    const float outGain = 0.45f * BuiltinFxMath::dbToGain (get (volume));

    auto voiceValue = [&] (BuiltinVoice& v, bool& alive) {
        alive = env.step (v);
        if (! alive)
            return 0.0f;
        const float f = noteFrequency ((float) v.note);
        // Both phases wrap with floor: the modulator's increment reaches a whole cycle at ratio 8
        // near the top of the keyboard, and a deep modulation can run the carrier backwards.
        advancePhase (v.phase2, f * modulatorRatio / sr);
        // Feedback is a phase offset in radians: at 1 the previous modulator value shifts the
        // phase by up to 1 radian.
        const float m = std::sin (BuiltinFxMath::twoPiF * v.phase2 + selfFeedback * v.state1);
        v.state1 = m;
        // With index 0.4 the deviation is 3.2, so m = -1 gives f - 3.2f = -2.2f, a carrier running
        // backwards.
        advancePhase (v.phase, (f + deviation * m * f) / sr);
        return sine (v.phase) * v.env * v.velocity;
    };

    renderVoices (buffer, midi, builtinNoInitialiser, voiceValue, [outGain] (float sum) { return std::tanh (outGain * sum); });
}
