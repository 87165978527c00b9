// Audio thread: processBlock; message thread: construction, reset.
#include "builtin/midi_effects/BuiltinNoteLengthProcessor.h"
#include "builtin/common/BuiltinParams.h"

using namespace BuiltinParams;
using BuiltinMidiEvents::Kind;

BuiltinNoteLengthProcessor::BuiltinNoteLengthProcessor()
    : BuiltinMidiFxBase ("Note Length"),
      length (addFloat (*this, "length", "Length", 0.01f, 2.0f, 0.001f, 0.4f, 0.2f)),
      mode (addChoice (*this, "mode", "Mode", { "Gate", "Trigger" }, 0))
{
    timers.fill (idle);
}

void BuiltinNoteLengthProcessor::reset()
{
    releaseRequested.store (true);
}

void BuiltinNoteLengthProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const int block = BuiltinMidiFx::blockLength (buffer);
    const bool releaseAll = releaseRequested.exchange (false);
    // Ends every timed note at a position of this block, each on its own channel.
    const auto endAll = [this] (int position) {
        for (int i = 0; i < (int) timers.size() && running > 0; ++i)
            if (timers[(size_t) i] != idle)
            {
                out.noteOff (i / 128 + 1, i % 128, position);
                timers[(size_t) i] = idle;
                --running;
            }
    };

    // A timer counts from the start of the block after its note-on; one that ends at the block's
    // length carries over as 0 and ends at the first sample of the next block.
    for (int p = 0; p < 128 && running > 0; ++p)
        for (int ch = 0; ch < 16; ++ch)
        {
            auto& t = timers[(size_t) (ch * 128 + p)];
            if (t == idle)
                continue;
            if (! releaseAll && t - block >= 0)
            {
                t -= block;
                continue;
            }
            out.noteOff (ch + 1, p, releaseAll ? 0 : t);
            t = idle;
            --running;
        }

    const int32_t n = juce::jmax ((int32_t) (get (length) * (float) sampleRate), (int32_t) 1);
    const bool trigger = index (mode) == 1;

    for (const auto m : midi)
    {
        const auto e = BuiltinMidiEvents::read (m);
        auto& t = timers[(size_t) ((e.channel - 1) * 128 + e.note)];
        // "Gate" drops the player's note-off of a timed note; one whose note-on this device never
        // timed (struck before it was loaded, or already ended) passes, so that nothing hangs.
        if (e.kind == Kind::noteOff && ! trigger && t != idle)
            continue;
        out.pass (e);
        if (e.kind == Kind::noteOn)
        {
            if (t == idle)
                ++running;
            t = n;
        }
        else if (BuiltinMidiEvents::isAllOff (e.data, e.size))
            endAll (e.position);
    }
    out.commitTo (midi);
}
