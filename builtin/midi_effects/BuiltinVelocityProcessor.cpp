// Audio thread: processBlock; message thread: construction.
#include "builtin/midi_effects/BuiltinVelocityProcessor.h"
#include "builtin/common/BuiltinParams.h"

using namespace BuiltinParams;
using BuiltinMidiEvents::Kind;

BuiltinVelocityProcessor::BuiltinVelocityProcessor()
    : BuiltinMidiFxBase ("Velocity"),
      drive (addFloat (*this, "drive", "Drive", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      compand (addFloat (*this, "compand", "Compand", -1.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      randomAmount (addFloat (*this, "random", "Random", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      // The names are the other way round from the IDs; the range runs from the smaller value to
      // the larger whichever holds which, so saved sessions keep both as they are.
      outMin (addFloat (*this, "min", "Out Hi", 1.0f, 127.0f, 1.0f, 1.0f, 1.0f)),
      outMax (addFloat (*this, "max", "Out Low", 1.0f, 127.0f, 1.0f, 1.0f, 127.0f))
{
}

void BuiltinVelocityProcessor::processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer& midi)
{
    const float lo = std::min (get (outMin), get (outMax));
    const float hi = std::max (get (outMin), get (outMax));
    const float gain = get (drive) * 1.75f + 0.25f;
    const float exponent = 1.0f - 0.75f * get (compand);
    const float spread = get (randomAmount);

    for (const auto m : midi)
    {
        const auto e = BuiltinMidiEvents::read (m);
        if (e.kind != Kind::noteOn)
        {
            out.pass (e);
            continue;
        }
        const float x = std::min ((float) e.velocity / 127.0f, 1.0f);
        const float y = juce::jlimit (0.0f, 1.0f, std::pow (x, exponent) * gain);
        const float r = random.uniform(); // drawn for every note-on, whatever the spread
        const float z = juce::jlimit (0.0f, 1.0f, y + (2.0f * r - 1.0f) * spread * 0.25f);
        out.noteOn (e.channel, e.note, (int) std::round (z * (hi - lo) + lo), e.position);
    }
    out.commitTo (midi);
}
