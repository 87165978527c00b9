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
    endDots();
    return out;
}

juce::File defaultTrackRenderFile (int destination, const juce::String& trackId, juce::int64 epochMs)
{
    const bool freeze = destination == 1;
    const auto folder = orvantix::platform::temporaryFolder().getChildFile (freeze ? "orvantix-freeze" : "orvantix-bounce");
    if (! folder.isDirectory())
        folder.createDirectory();
    return folder.getChildFile ((freeze ? "freeze_" : "bip_") + sanitizeFileStem (trackId) + "_" + juce::String (epochMs) + ".wav");
}

} // namespace OfflineRender
