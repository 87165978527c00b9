#pragma once
// Mixer edits of a running session: solo, bypass, gain, pan, speaker, sends, sends-pre flags and the
// insert track, matched by id. No validation and no revision change.

#include "session/SessionIR.h"

namespace SessionMixer
{
// Checks the shape of an edit without touching any session: empty text when it may be applied,
// else "set_mixer: expected object" or "set_mixer: expected tracks, groups, or master".
juce::String checkEdit (const juce::var& edit);

// Applies a checked edit to the session in place and normalises the sends.
void applyEdit (SessionIR& session, const juce::var& edit);

// The entries of an edit whose id names no track or group of the session (they change nothing), each as
// "<path>: <reason>" with the path counting the edit's entries ("tracks[1]: no track has the id \"bas\"").
juce::StringArray unmatchedEntries (const SessionIR& session, const juce::var& edit);

// The mixer keys of one entry (track edit, group edit or the master object) applied to one mixer.
void applyMixerEdit (SessionTrackMixerIR& mixer, const juce::DynamicObject& entry);
} // namespace SessionMixer
