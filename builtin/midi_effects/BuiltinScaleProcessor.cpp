// Audio thread: processBlock; message thread: construction.
#include "builtin/midi_effects/BuiltinScaleProcessor.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinScales.h"
#include "builtin/midi_effects/BuiltinNoteRewrite.h"

using namespace BuiltinParams;

BuiltinScaleProcessor::BuiltinScaleProcessor()
    : BuiltinMidiFxBase ("Scale"),
      scale (addChoice (*this, "scale", "Scale", juce::StringArray (BuiltinScales::kScaleNames, 5), 1)),
      root (addChoice (*this, "root", "Root", juce::StringArray (BuiltinScales::kRootNames, 12), 0)),
      fold (addBool (*this, "fold", "Fold", true))
{
}

void BuiltinScaleProcessor::processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer& midi)
{
    int count = 0;
    const int32_t* degrees = BuiltinScales::scaleDegrees (index (scale), count);
    const int r = index (root);
    const bool folding = on (fold);

    BuiltinNoteRewrite::run (
        midi, out, memory,
        [&] (int n, int* pitches) {
            const int pc = n % 12;
            // Semitones above the root, 0 to 11. The 120 keeps the left side of % positive: pitch
            // class 0 with root 9 gives 111 % 12 = 3, where -9 % 12 would be -9.
            const int rel = (pc - r + 120) % 12;
            int best = 0, bestDistance = 99;
            for (int i = 0; i < count; ++i)
            {
                int distance = std::abs (degrees[i] - rel);
                // Measured round the octave, so that a note 11 above the root is 1 away from
                // degree 0, not 11.
                distance = std::min (distance, 12 - distance);
                // Strictly less, so on a tie the degree listed first wins.
                if (distance < bestDistance)
                {
                    bestDistance = distance;
                    best = degrees[i];
                }
            }
            // Counts from the C at or below the note, so a root above the note can lift it: n =
            // 60, root 9 and degree 3 give 72, which folding brings back to 60.
            int outPitch = n - pc + r + best;
            if (folding)
            {
                if (outPitch > n + 6)
                    outPitch -= 12;
                if (outPitch < n - 6)
                    outPitch += 12;
            }
            pitches[0] = juce::jlimit (0, 127, outPitch);
            return 1;
        },
        [] (int vel) { return vel; });
}
