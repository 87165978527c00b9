/*
 * Builds file paths for renders, cleaning ids, track names and the base name with sanitizeFileStem
 * before they join a path. uniqueStemPath also depends on the `used` set, which the caller has to
 * pass to each call of one render, since no other record of the paths given out is kept here.
 */
#include "render/OfflineRenderNames.h"
#include "platform/AppFolders.h"

namespace OfflineRender
{

juce::String sanitizeFileStem (const juce::String& text)
{
    const auto trimmed = text.trim();
    if (trimmed.isEmpty())
        return "Track";
    juce::String out;
    out.preallocateBytes (trimmed.getNumBytesAsUTF8());
    int dots = 0;
    // Dots are held back until another character, or the end of the text, shows how long the run
    // is: "a.b" stays as it is, "a...b" becomes "a_b".
    auto endDots = [&] {
        if (dots == 1)
            out << '.';
        else if (dots > 1)
            out << '_';   // ".." is never a part of a stored name
        dots = 0;
    };
    for (auto p = trimmed.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (c == '.')
        {
            ++dots;
            continue;
        }
        endDots();
        const bool unsafe = c < 0x20 || c == 0x7f || juce::String ("/\\:*?\"<>|").containsChar (c);
        out << (unsafe ? (juce::juce_wchar) '_' : c);
    }
    // A run that ends the text has no later character to write it out.
    endDots();
    return out;
}

juce::File defaultTrackRenderFile (int destination, const juce::String& trackId, juce::int64 epochMs)
{
    const bool freeze = destination == 1;
    const auto folder = orvantix::platform::temporaryFolder().getChildFile (freeze ? "orvantix-freeze" : "orvantix-bounce");
    if (! folder.isDirectory())
        folder.createDirectory();
    // An id of "a:1" at 1000 gives "freeze_a_1_1000.wav"; a destination other than 1 takes the
    // "bip_" form.
    return folder.getChildFile ((freeze ? "freeze_" : "bip_") + sanitizeFileStem (trackId) + "_" + juce::String (epochMs) + ".wav");
}

juce::File uniqueStemPath (const juce::File& folder, const juce::String& baseName, const juce::String& trackName,
                           const juce::String& trackId, const juce::String& extension, std::set<juce::String>& used)
{
    const auto base = sanitizeFileStem (baseName);
    const auto id = trackId.trim();
    const auto pathFor = [&] (const juce::String& x) { return folder.getChildFile (base + "_" + sanitizeFileStem (x) + extension); };
    const auto take = [&] (const juce::File& f) {
        used.insert (f.getFullPathName());
        return f;
    };
    // Compares cleaned paths, not names: "a/b" and "a:b" both become "a_b", so the second one
    // moves on to the next candidate.
    const auto tryName = [&] (const juce::String& x, juce::File& out) {
        out = pathFor (x);
        return used.count (out.getFullPathName()) == 0;
    };
    juce::File f;
    if (tryName (trackName, f) || tryName (trackName + "_" + (id.isNotEmpty() ? id : juce::String ("dup")), f))
        return take (f);
    for (int k = 2; k <= 9999; ++k)
        if (tryName (trackName + "_" + juce::String (k), f))
            return take (f);
    return take (pathFor (trackName + "_" + (id.isNotEmpty() ? id : juce::String ("dup")) + "_x"));
}

} // namespace OfflineRender
