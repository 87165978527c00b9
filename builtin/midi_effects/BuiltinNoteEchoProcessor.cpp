// Audio thread: processBlock; message thread: construction, reset.
#include "builtin/midi_effects/BuiltinNoteEchoProcessor.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinTempo.h"

using namespace BuiltinParams;
using BuiltinMidiEvents::Kind;
using Entry = BuiltinPendingNotes::Entry;

namespace
{
/** Echo time in beats of each sync choice; index 0 ("Free") takes the time in seconds. */
constexpr float kBeats[] { 0.0f, 0.25f, 0.5f, 1.0f, 2.0f };
/** Gaps between an echo's note-on and its note-off: the single-precision factors, applied to the
    sample rate in double precision (3839 and 4800 samples at 48 kHz). */
constexpr float firstEchoGate = 0.08f;
constexpr float laterEchoGate = 0.1f;
} // namespace

BuiltinNoteEchoProcessor::BuiltinNoteEchoProcessor()
    : BuiltinMidiFxBase ("Note Echo"),
      time (addFloat (*this, "time", "Time", 0.01f, 2.0f, 0.001f, 0.4f, 0.25f)),
      feedback (addFloat (*this, "feedback", "Feedback", 0.0f, 0.95f, 0.01f, 1.0f, 0.4f)),
      pitch (addFloat (*this, "pitch", "Pitch", -12.0f, 12.0f, 1.0f, 1.0f, 0.0f)),
      sync (addChoice (*this, "sync", "Sync", { "Free", "1/16", "1/8", "1/4", "1/2" }, 2))
{
}

void BuiltinNoteEchoProcessor::reset()
{
    releaseRequested.store (true);
}

void BuiltinNoteEchoProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const int s = juce::jlimit (0, 4, index (sync));
    const float seconds = s >= 1 ? kBeats[s] * (float) (60.0 / BuiltinTempo::hostBpm (*this)) : get (time);
    const int32_t delay = juce::jmax ((int32_t) (seconds * (float) sampleRate), (int32_t) 1);
    const int step = (int) get (pitch);
    const float f = get (feedback);
    const auto gap = [this] (float factor) { return (int32_t) (sampleRate * (double) factor); };

    // Drops the echoes not yet sent and ends those sounding, at a position of this block. An extra
    // note-off for an echo whose note-on is still queued ends nothing.
    const auto dropEchoes = [this] (int position) {
        for (int i = 0; i < queue.count(); ++i)
            if (! queue[i].noteOn)
                out.noteOff (1, queue[i].note, position);
        queue.clear();
    };

    if (releaseRequested.exchange (false))
        dropEchoes (0);

    if (! queue.empty())
    {
        queue.countDown (BuiltinMidiFx::blockLength (buffer));
        queue.takeDue ([&] (const Entry& e) {
            if (! e.noteOn)
            {
                out.noteOff (1, e.note, 0);
                return;
            }
            out.noteOn (1, e.note, juce::jmin (e.velocity, 127), 0);
            if (e.velocity >= 9 && f > 0.05f)
            {
                const int note = juce::jlimit (0, 127, e.note + step);
                queue.appendPair ({ delay, note, juce::jmax ((int32_t) (f * (float) e.velocity), (int32_t) 1), true },
                                  { delay + gap (laterEchoGate), note, 0, false });
            }
        });
    }

    for (const auto m : midi)
    {
        const auto e = BuiltinMidiEvents::read (m);
        out.pass (e);
        // All notes off silences the echoes too, from its own position on.
        if (BuiltinMidiEvents::isAllOff (e.data, e.size))
            dropEchoes (e.position);
        if (e.kind == Kind::noteOn)
        {
            const int note = juce::jlimit (0, 127, e.note + step);
            queue.appendPair ({ delay, note, juce::jlimit (1, 127, (int) ((float) e.velocity * f)), true },
                              { delay + gap (firstEchoGate), note, 0, false });
        }
    }
    out.commitTo (midi);
}
