#pragma once
// The tempo-sync divisions of the delay devices (Echo, Filter Delay, Grain Delay): choice texts
// and their lengths. Pure: any thread, no allocation on the audio thread.

#include "builtin/common/BuiltinTempo.h"

#include <JuceHeader.h>

namespace BuiltinSyncDivisions
{
/** Length of each division in sixteenth notes. The triplet entries are stored as 3 and 6
    sixteenths (not 4/3 and 8/3): saved sessions and the division texts rely on these lengths. */
constexpr int kSyncSixteenths[8] = { 1, 2, 3, 4, 6, 8, 12, 16 };

/** Index of "1/4", the default of every device that offers the divisions. */
constexpr int quarter = 3;

/** The choice texts, in index order; message thread (at construction). */
inline juce::StringArray choices() { return { "1/16", "1/8", "1/8T", "1/4", "1/4T", "1/2", "3/4", "1" }; }

/** Seconds of a division at a tempo; the index is held to 0..7. */
inline double seconds (int index, double bpm) noexcept
{
    return BuiltinTempo::syncedSeconds (kSyncSixteenths[juce::jlimit (0, 7, index)], bpm);
}
} // namespace BuiltinSyncDivisions
