// Audio thread: processBlock; message thread: construction, reset.
#include "builtin/midi_effects/BuiltinEnvelopeMidiProcessor.h"
#include "builtin/common/BuiltinParams.h"

using namespace BuiltinParams;
using BuiltinMidiEvents::Kind;

// Follows whether notes are held with a level that moves once per block, and sends that level as a
// controller or channel pressure. The incoming events pass through first and update the held
// count; the level then moves towards 1 or 0. reset only raises a flag, which the next
// processBlock takes up before it reads events.
BuiltinEnvelopeMidiProcessor::BuiltinEnvelopeMidiProcessor()
    : BuiltinMidiFxBase ("Envelope MIDI"),
      dest (addChoice (*this, "dest", "Destination", { "Mod Wheel", "Aftertouch", "CC 16" }, 0)),
      attack (addFloat (*this, "attack", "Attack", 0.001f, 2.0f, 0.001f, 0.4f, 0.05f)),
      release (addFloat (*this, "release", "Release", 0.001f, 4.0f, 0.001f, 0.4f, 0.3f)),
      amount (addFloat (*this, "amount", "Amount", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f))
{
}

void BuiltinEnvelopeMidiProcessor::reset()
{
    resetRequested.store (true);
}

void BuiltinEnvelopeMidiProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    if (resetRequested.exchange (false))
    {
        level = 0.0f;
        heldCount = 0;
        // No sent value can equal -1, so this block sends its value even if it is 0.
        lastSent = -1;
    }

    for (const auto m : midi)
    {
        const auto e = BuiltinMidiEvents::read (m);
        out.pass (e);
        if (e.kind == Kind::noteOn)
            ++heldCount;
        else if (e.kind == Kind::noteOff)
            heldCount = juce::jmax (0, heldCount - 1);
    }

    // The level moves by the block's whole length at the attack or release time constant: after
    // `attack` seconds of a held note it stands at 1 − 1/e, whatever the block size.
    const float samples = (float) BuiltinMidiFx::blockLength (buffer);
    const float target = heldCount > 0 ? 1.0f : 0.0f;
    const float seconds = target > level ? get (attack) : get (release);
    // With 480 samples at 48 kHz and an attack of 0.05 s, c is exp(-0.2), about 0.82, so a level
    // of 0 rises to 0.18 and, at full amount, 23 is sent. The minimum of one sample keeps the
    // divisor above zero.
    const float c = std::exp (-samples / std::max (seconds * (float) sampleRate, 1.0f));
    level = c * level + target * (1.0f - c);

    const int value = juce::jlimit (0, 127, (int) std::round (level * get (amount) * 127.0f));
    if (value != lastSent)
    {
        lastSent = value;
        const int d = index (dest);
        if (d == 1)
            out.channelPressure (1, value, 0);
        else
            out.controller (1, d == 0 ? 1 : 16, value, 0);
    }
    out.commitTo (midi);
}
