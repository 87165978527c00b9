// Audio thread: processBlock; message thread: construction.
#include "builtin/midi_effects/BuiltinChordProcessor.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/midi_effects/BuiltinNoteRewrite.h"

using namespace BuiltinParams;

namespace
{
/** Semitones above the root of each type; −1 marks a place without a note. */
constexpr int kIntervals[7][4] {
    { 0, 12, -1, -1 }, // Octave
    { 0, 4, 7, -1 },   // Major
    { 0, 3, 7, -1 },   // Minor
    { 0, 4, 7, 11 },   // Maj7
    { 0, 3, 7, 10 },   // Min7
    { 0, 4, 7, 10 },   // Dom7
    { 0, 7, -1, -1 },  // Power
};
} // namespace

// Turns each note into a root and the intervals of the chosen type. processBlock reads the
// parameters and hands BuiltinNoteRewrite::run two lambdas, one for the pitches and one for the
// velocity, together with the note memory and the output that persist between blocks.
BuiltinChordProcessor::BuiltinChordProcessor()
    : BuiltinMidiFxBase ("Chord"),
      type (addChoice (*this, "type", "Type", { "Octave", "Major", "Minor", "Maj7", "Min7", "Dom7", "Power" }, 1)),
      shift (addFloat (*this, "shift", "Shift", -24.0f, 24.0f, 1.0f, 1.0f, 0.0f)),
      velocity (addFloat (*this, "velocity", "Velocity", 0.0f, 1.0f, 0.01f, 1.0f, 0.8f))
{
}

void BuiltinChordProcessor::processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer& midi)
{
    const int t = juce::jlimit (0, 6, index (type));
    const int s = (int) get (shift);
    // Velocity 100 at 0.8 becomes 80. The lower limit of 1 matters because a note-on at velocity 0
    // means note-off.
    const float v = get (velocity);

    BuiltinNoteRewrite::run (
        midi, out, memory,
        [&] (int note, int* pitches) {
            // The root is limited before the intervals are added, so they count from the limited
            // pitch.
            const int root = juce::jlimit (0, 127, note + s);
            int count = 0;
            pitches[count++] = root;
            // Column 0 is the root, already written, so at most four pitches result.
            for (int i = 1; i < 4; ++i)
                if (kIntervals[t][i] >= 0)
                    pitches[count++] = juce::jmin (127, root + kIntervals[t][i]);
            return count;
        },
        [&] (int vel) { return juce::jlimit (1, 127, (int) std::round ((float) vel * v)); });
}
