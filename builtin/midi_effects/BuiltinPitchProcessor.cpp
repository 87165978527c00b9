// Audio thread: processBlock; message thread: construction.
#include "builtin/midi_effects/BuiltinPitchProcessor.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/midi_effects/BuiltinNoteRewrite.h"

using namespace BuiltinParams;

BuiltinPitchProcessor::BuiltinPitchProcessor()
    : BuiltinMidiFxBase ("Pitch"),
      pitch (addFloat (*this, "pitch", "Pitch", -48.0f, 48.0f, 1.0f, 1.0f, 0.0f)),
      range (addFloat (*this, "range", "Range", 0.0f, 24.0f, 1.0f, 1.0f, 12.0f))
{
}

void BuiltinPitchProcessor::processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer& midi)
{
    const float r = get (range);
    // Clamped to plus or minus the range, then cut to whole semitones: pitch 20 with range 12
    // gives 12, pitch -20 gives -12, and range 0 leaves notes where they are.
    const int t = (int) std::min (std::max (get (pitch), -r), r);

    BuiltinNoteRewrite::run (
        midi, out, memory,
        [t] (int note, int* pitches) {
            // Different keys can meet at the limits: with t = 12, notes 115 and 120 both become
            // 127.
            pitches[0] = juce::jlimit (0, 127, note + t);
            return 1;
        },
        [] (int vel) { return vel; });
}
