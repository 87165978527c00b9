#pragma once
// The rules a session's values keep wherever they are read, checked, mixed or played: the tempo range, the longest
// arrangement, the counts of tracks, groups, returns and sends, and the default and highest gains. Every folder that
// holds one of these takes it from here or defines its own constant from it, so a rule changes in one place.

#include <algorithm>
#include <cmath>

namespace SessionRules
{
// Tempo in BPM. An automation lane of the tempo runs 0..1 over the span.
constexpr double minTempo = 40.0, maxTempo = 300.0;
constexpr double defaultTempo = 120.0;
constexpr double tempoSpan = maxTempo - minTempo;

// Beats: the longest arrangement, render, clip, note or sequence loop; and a new session's arrangement.
constexpr double maxBeats = 8192.0;
constexpr double defaultArrangementBeats = 16.0;

// Counts. Track and group sets are kept as bit masks in places (a 64-bit mask of tracks, a 32-bit one of groups);
// those places static_assert against these.
constexpr int maxTracks = 64, maxGroups = 32, maxReturns = 8, maxSends = 8;

// Linear gains. Faders, send levels and the master run 0..maxGain; pans run 0..1 with the centre at defaultPan.
constexpr float defaultTrackGain = 0.78f, defaultMasterGain = 0.85f, maxGain = 1.5f;
constexpr float defaultPan = 0.5f;
// The dry input monitor's level, and the test tone's (-36 dB) until one is asked for.
constexpr float defaultDryMonitorGain = 0.4f, testToneGain = 0.0158f;

// Clamped into the tempo range. Not-a-number stays not-a-number: a caller that may meet one uses tempoOrDefault.
constexpr double clampTempo (double bpm) noexcept { return std::clamp (bpm, minTempo, maxTempo); }
// A tempo to play at: clamped into the range, or the default tempo when not finite.
inline double tempoOrDefault (double bpm) noexcept { return std::isfinite (bpm) ? clampTempo (bpm) : defaultTempo; }
} // namespace SessionRules
