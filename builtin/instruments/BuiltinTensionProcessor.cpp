// Audio thread: processBlock; message thread: construction and preparation.
#include "builtin/instruments/BuiltinTensionProcessor.h"
#include "builtin/common/BuiltinOnePole.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/instruments/BuiltinOscillators.h"

#include <cmath>

using namespace BuiltinParams;
using namespace BuiltinOscillators;

namespace
{
// The string's value after its burst is held and only decays: a slow offset that this high-pass,
// below hearing, keeps out of the output.
constexpr double offsetCutoffHz = 20.0;
} // namespace

BuiltinTensionProcessor::BuiltinTensionProcessor()
    : BuiltinPolyInstrument ("Tension"),
      decay (addFloat (*this, "decay", "Decay", 0.1f, 8.0f, 0.01f, 0.4f, 2.0f)),
      damping (addFloat (*this, "damping", "Damping", 0.0f, 1.0f, 0.01f, 1.0f, 0.35f)),
      exciter (addFloat (*this, "exciter", "Exciter", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      volume (addVolume())
{
}

void BuiltinTensionProcessor::reset()
{
    BuiltinPolyInstrument::reset();
    random.restart();
}

void BuiltinTensionProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const float sr = (float) sampleRate;
    // c lowers a value by 60 dB in `decay` seconds; damping takes up to a fifth more per sample.
    const float c = std::pow (0.001f, 1.0f / (get (decay) * sr));
    const float loss = c * (1.0f - 0.2f * get (damping));
    const float offsetCoefficient = BuiltinFxMath::onePoleCoefficient (offsetCutoffHz, sampleRate);
    const float outGain = 0.4f * BuiltinFxMath::dbToGain (get (volume));

    // `env` is the sine's level: a new or retriggered note starts it at full level with a new burst.
    auto onNoteOn = [] (BuiltinVoice& v, int n, float) {
        v.age = 0.0f;
        v.state2 = noteFrequency ((float) n);
        v.env = 1.0f;
    };

    // The render frame advances `age` every sample, so it times the burst as it runs.
    auto voiceValue = [&] (BuiltinVoice& v, bool& alive) {
        const float burst = std::max (sr / v.state2, 2.0f) / sr;
        const bool exciting = v.age < burst;
        float y = v.state1;
        if (exciting)
        {
            y = v.velocity * get (exciter) * (2.0f * random.uniform() - 1.0f);
            v.state1 = y;
        }
        v.state1 = loss * y;
        v.env *= c; // the sine fades 60 dB in `decay`; damping shortens only the string
        // `phase` holds the low-pass memory of the offset filter.
        const float string = y - onePoleStep (v.phase, y, offsetCoefficient);
        if (! exciting && std::abs (v.state1) < silentString && std::abs (v.phase) < silentString && v.env < silentSine)
        {
            alive = false;
            return 0.0f;
        }
        advancePhase (v.phase2, v.state2 / sr);
        return (0.15f * v.env * sine (v.phase2) + string) * v.velocity;
    };

    renderVoices (buffer, midi, onNoteOn, voiceValue, [outGain] (float sum) { return std::tanh (outGain * sum); });
}
