// Audio thread: processBlock; message thread: construction.
#include "builtin/midi_effects/BuiltinMpeControlProcessor.h"
#include "builtin/common/BuiltinParams.h"

using namespace BuiltinParams;

// Rewrites controller 74 and channel pressure by their own factors and passes other events
// unchanged. processBlock collects the result in out, then replaces the host's buffer with it.
BuiltinMpeControlProcessor::BuiltinMpeControlProcessor()
    : BuiltinMidiFxBase ("MPE Control"),
      mpe (addBool (*this, "mpe", "MPE", true)),
      pbRange (addFloat (*this, "pbRange", "PB Range", 1.0f, 96.0f, 1.0f, 1.0f, 48.0f)),
      slide (addFloat (*this, "slide", "Slide", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      pressure (addFloat (*this, "pressure", "Pressure", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f))
{
}

void BuiltinMpeControlProcessor::processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer& midi)
{
    // Returning before anything is added or committed leaves the host's events as they came.
    if (! on (mpe))
        return;

    const float s = get (slide), p = get (pressure);
    // Rounds to the nearest step: 101 at 0.5 is 50.5 and becomes 51.
    auto scaled = [] (int value, float factor) { return juce::jlimit (0, 127, (int) std::round ((float) value * factor)); };

    for (const auto m : midi)
    {
        const auto e = BuiltinMidiEvents::read (m);
        const int status = e.status();
        // The size is checked before the data bytes are read, so a shorter message falls through
        // to pass.
        if (status == 0xB0 && e.size >= 3 && e.data[1] == 74)
            out.controller (e.channel, 74, scaled (e.data[2], s), e.position);
        else if (status == 0xD0 && e.size >= 2)
            out.channelPressure (e.channel, scaled (e.data[1], p), e.position);
        else
            out.pass (e);
    }
    out.commitTo (midi);
}
