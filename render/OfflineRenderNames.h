#pragma once
// Any thread: file names that renders build from session text (track ids and names, the stem base name).

#include <JuceHeader.h>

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

} // namespace OfflineRender
