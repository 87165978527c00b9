// Audio thread: processBlock; message thread: construction.
#include "builtin/midi_effects/BuiltinRandomProcessor.h"
#include "builtin/common/BuiltinParams.h"

using namespace BuiltinParams;
using BuiltinMidiEvents::Kind;

namespace
{
// In the order of the "mode" choices in the constructor, because the choice's index is compared
// with these values directly.
enum Mode { add, rnd, alt };
}

BuiltinRandomProcessor::BuiltinRandomProcessor()
    : BuiltinMidiFxBase ("Random"),
      chance (addFloat (*this, "chance", "Chance", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      choices (addFloat (*this, "choices", "Choices", 1.0f, 12.0f, 1.0f, 1.0f, 3.0f)),
      scale (addFloat (*this, "scale", "Scale", 1.0f, 24.0f, 1.0f, 1.0f, 7.0f)),
      mode (addChoice (*this, "mode", "Mode", { "Add", "Rnd", "Alt" }, 0))
{
}

void BuiltinRandomProcessor::processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer& midi)
{
    const int c = juce::jlimit (1, 12, (int) get (choices));
    const int s = juce::jlimit (1, 24, (int) get (scale));
    const int m = index (mode);
    const float p = get (chance);

    for (const auto meta : midi)
    {
        const auto e = BuiltinMidiEvents::read (meta);
        if (e.kind == Kind::other)
        {
            out.pass (e);
            continue;
        }
        if (e.kind == Kind::noteOff)
        {
            // The note-off ends what its note-on became; unchanged notes pass it as it came.
            const auto started = memory.take (e.channel, e.note);
            // A count of 0 means that no note-on is remembered for this key, for instance when a
            // second note-off follows the first, since take forgets what it returns.
            if (started.count == 0 || (started.count == 1 && started.pitches[0] == e.note))
                out.pass (e);
            else
                for (int i = 0; i < started.count; ++i)
                    out.noteOffAs (e, started.pitches[(size_t) i]);
            continue;
        }

        // -1 stands for no added note; a real one is limited to 0 to 127, so testing the sign is
        // enough.
        int pitch = e.note, added = -1;
        if (random.uniform() < p)
        {
            // The offset is the draw less half the scale, in whole numbers: with s = 7, a draw of
            // 0 gives -3 and one of 7 gives +4. This draw is made in every mode, so "Alt" takes a
            // second one below; changing that would shift the sequence a given seed produces.
            const int moved = juce::jlimit (0, 127, e.note + random.below (s + 1) - s / 2);
            if (m == add)
                added = moved;
            else if (m == rnd)
                pitch = moved;
            else
                pitch = juce::jlimit (0, 127, e.note + random.below (c) - c / 2);
        }
        // An added note on the played pitch needs no second note-off.
        const int started[] { pitch, added };
        // Called before the new note-ons go out, so the note-offs it sends for pitches of an
        // earlier strike come first at this position. A count of 1 keeps the -1 out of the memory,
        // where it would be stored as pitch 0.
        memory.remember (out, e, started, added >= 0 && added != pitch ? 2 : 1);
        if (pitch == e.note)
            out.pass (e);
        else
            out.noteOn (e.channel, pitch, e.velocity, e.position);
        if (added >= 0)
            out.noteOn (e.channel, added, e.velocity, e.position);
    }
    out.commitTo (midi);
}
