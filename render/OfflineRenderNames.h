#pragma once
// Any thread: file names that renders build from session text (track ids and names, the stem base name).

#include <JuceHeader.h>
#include <set>

namespace OfflineRender
{

// The text as one file-name part that cannot leave its folder: trimmed, "Track" when empty; every slash,
// backslash, colon, asterisk, question mark, double quote, angle bracket, vertical bar and control
// character becomes an underscore, and so does every run of two or more dots.
juce::String sanitizeFileStem (const juce::String& text);

// The file that freeze_track (destination 1) or bounce_track_in_place (2) writes when the request gives no
// path: "freeze_<id>_<epochMs>.wav" in "orvantix-freeze", or "bip_<id>_<epochMs>.wav" in "orvantix-bounce",
// under the platform's temporary folder, the id cleaned by sanitizeFileStem. The folder is created when
// missing.
juce::File defaultTrackRenderFile (int destination, const juce::String& trackId, juce::int64 epochMs);

// The stem file of one track in `folder`: base + "_" + x + extension, base and x cleaned by sanitizeFileStem, for
// the first x of the track's name, its name + "_" + its trimmed id ("dup" when the id is blank), its name + "_2" up
// to "_9999" whose path this render has not used yet. The path chosen is added to `used`. Files already on disk
// are not considered: a stem export writes over the last one.
juce::File uniqueStemPath (const juce::File& folder, const juce::String& baseName, const juce::String& trackName,
                           const juce::String& trackId, const juce::String& extension, std::set<juce::String>& used);

} // namespace OfflineRender
