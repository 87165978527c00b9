#pragma once
// The scale tables of the devices that pull pitches onto a scale (Auto Shift, the Scale MIDI effect).
// Constant data shared by every instance; the audio thread reads it without locks.

#include <cstdint>

namespace BuiltinScales
{
inline constexpr int32_t kChrom[] { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 };
inline constexpr int32_t kMaj[] { 0, 2, 4, 5, 7, 9, 11 };
inline constexpr int32_t kMin[] { 0, 2, 3, 5, 7, 8, 10 };
/** The minor pentatonic. Auto Shift's "Pentatonic" is the major one, `kPenMajor`, its own choice. */
inline constexpr int32_t kPen[] { 0, 3, 5, 7, 10 };
inline constexpr int32_t kWh[] { 0, 2, 4, 6, 8, 10 };
inline constexpr int32_t kPenMajor[] { 0, 2, 4, 7, 9 };

inline constexpr const int32_t* kTables[] { kMaj, kMin, kPen, kWh };
inline constexpr int kCounts[] { 7, 7, 5, 6 };

/** Choice texts of a scale parameter, in index order; Auto Shift offers the first four. */
inline constexpr const char* kScaleNames[] { "Chromatic", "Major", "Minor", "Pentatonic", "Whole Tone" };
/** Root-note texts, pitch class 0 (C) to 11. */
inline constexpr const char* kRootNames[] { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };

/** The degrees of scale index `scale` and their number: 1 to 4 give major, minor, pentatonic and
    whole tone; every other index gives the chromatic scale. No state; cannot fail. */
inline const int32_t* scaleDegrees (int scale, int& count) noexcept
{
    if (scale >= 1 && scale <= 4)
    {
        count = kCounts[scale - 1];
        return kTables[scale - 1];
    }
    count = 12;
    return kChrom;
}
} // namespace BuiltinScales
