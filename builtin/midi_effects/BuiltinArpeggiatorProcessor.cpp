// Audio thread: processBlock and what it calls; message thread: construction, reset.
#include "builtin/midi_effects/BuiltinArpeggiatorProcessor.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinTempo.h"

using namespace BuiltinParams;
using BuiltinMidiEvents::Kind;

namespace
{
/** Step length in beats of each rate: 1/4, 1/8, 1/8T, 1/16, 1/16T, 1/32. */
constexpr float kBeats[] { 1.0f, 0.5f, 1.0f / 3.0f, 0.25f, 1.0f / 6.0f, 0.125f };
enum Style { up, down, upDown, downUp, chord, randomStyle };
} // namespace

BuiltinArpeggiatorProcessor::BuiltinArpeggiatorProcessor()
    : BuiltinMidiFxBase ("Arpeggiator"),
      style (addChoice (*this, "style", "Style", { "Up", "Down", "UpDown", "DownUp", "Chord", "Random" }, 0)),
      rate (addChoice (*this, "rate", "Rate", { "1/4", "1/8", "1/8T", "1/16", "1/16T", "1/32" }, 3)),
      gate (addFloat (*this, "gate", "Gate", 0.05f, 1.0f, 0.01f, 1.0f, 0.6f)),
      steps (addFloat (*this, "steps", "Steps", 1.0f, 16.0f, 1.0f, 1.0f, 8.0f)),
      distance (addFloat (*this, "distance", "Distance", -24.0f, 24.0f, 1.0f, 1.0f, 12.0f)),
      hold (addBool (*this, "hold", "Hold", false))
{
}

void BuiltinArpeggiatorProcessor::reset()
{
    random.restart();
    releaseRequested.store (true);
}

void BuiltinArpeggiatorProcessor::releaseSounding (BuiltinMidiOut& output) noexcept
{
    for (int p = 0; p < 128 && soundingCount > 0; ++p)
        if (sounding[(size_t) p])
        {
            output.noteOff (1, p, 0);
            sounding[(size_t) p] = false;
            --soundingCount;
        }
}

void BuiltinArpeggiatorProcessor::step (BuiltinMidiOut& output, int s, int stepCount, int d) noexcept
{
    auto start = [&] (int pitch) {
        pitch = juce::jlimit (0, 127, pitch);
        output.noteOn (1, pitch, 100, 0);
        if (! sounding[(size_t) pitch])
        {
            sounding[(size_t) pitch] = true;
            ++soundingCount;
        }
    };

    const int n = listSize;
    if (s == chord)
    {
        // Each chord is ended by the next step or by the release of the keys, like a single note.
        for (int i = 0; i < n; ++i)
            start (list[(size_t) i] + (k % 2) * d);
        return;
    }

    const int kn = k % n;
    int i = kn;
    if (s == down)
        i = n - 1 - kn;
    else if (s == upDown || s == downUp)
    {
        const int period = juce::jmax (2 * n, 3) - 2;
        const int j = k % period;
        if (s == upDown)
            i = j < n ? j : period - j;
        else
            i = j < n ? n - 1 - j : j - n + 1;
    }
    else if (s == randomStyle)
        i = random.below (n);
    i = juce::jlimit (0, n - 1, i);

    const int cycle = juce::jmax (stepCount / n, 1);
    const int octave = (k / n) % cycle;
    const int size = d != 0 ? d : 12;
    start (list[(size_t) i] + octave * size);
}

void BuiltinArpeggiatorProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // A reset lets go of what came before it; this block's keys count.
    if (releaseRequested.exchange (false))
    {
        releaseSounding (out);
        held.fill (false);
        k = 0;
        phase = 0.0;
    }

    const bool holding = on (hold);
    for (const auto m : midi)
    {
        const auto e = BuiltinMidiEvents::read (m);
        if (e.kind == Kind::noteOn)
            held[(size_t) e.note] = true;
        else if (e.kind == Kind::noteOff)
        {
            if (! holding)
                held[(size_t) e.note] = false;
        }
        else
        {
            // All notes off (or all sound off) lets go of every key, held or not, so that the
            // arpeggio stops with the rest of the track.
            if (BuiltinMidiEvents::isAllOff (e.data, e.size))
                held.fill (false);
            out.pass (e);
        }
    }

    listSize = 0;
    for (int p = 0; p < 128; ++p)
        if (held[(size_t) p])
            list[(size_t) listSize++] = p;

    if (listSize == 0)
    {
        if (soundingCount > 0)
        {
            releaseSounding (out);
            k = 0;
            phase = 0.0;
        }
        out.commitTo (midi);
        return;
    }

    const int r = juce::jlimit (0, 5, index (rate));
    // At least one sample per step, so an absurd tempo cannot stall the block.
    const float stepLength = juce::jmax (1.0f, BuiltinMidiFx::beatsToSamples (kBeats[r], BuiltinTempo::hostBpm (*this), sampleRate));
    const int s = index (style);
    const int stepCount = juce::jlimit (1, 16, (int) get (steps));
    const int d = (int) get (distance);

    phase += BuiltinMidiFx::blockLength (buffer);
    while (phase >= stepLength)
    {
        phase -= stepLength;
        releaseSounding (out);
        step (out, s, stepCount, d);
        k = k < std::numeric_limits<int32_t>::max() ? k + 1 : 0;
    }
    out.commitTo (midi);
}
