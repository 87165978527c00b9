// The plug-in quarantine list file, read at start-up. Beyond crashes and sanitizer reports, a finding
// is a list that breaks its promises: every entry a canonical, non-empty path listed once, and the list
// the program writes reads back as the same entries, so a quarantined plug-in stays quarantined across
// a restart.

#include "FuzzSupport.h"
#include "hosting/PluginScanPolicy.h"

#include <cstring>

using orvantix::fuzz::require;
using namespace PluginScanPolicy;

namespace
{
bool sameEntries (const std::vector<Orchestrator::Entry>& a, const std::vector<Orchestrator::Entry>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].path != b[i].path || a[i].reason != b[i].reason)
            return false;
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static const orvantix::fuzz::ScratchFolder scratch ("quarantine-list");
    static const auto file = scratch.folder.getChildFile ("plugin-quarantine.json");
    static const auto saved = scratch.folder.getChildFile ("saved/plugin-quarantine.json");

    require (file.replaceWithData (data, size), "list file written");
    Orchestrator list;
    list.loadFromFile (file);
    const auto entries = list.entriesCopy();

    for (size_t i = 0; i < entries.size(); ++i)
    {
        const auto& e = entries[i];
        require (e.path.isNotEmpty(), "no empty path listed");
        require (canonicalizePluginPath (e.path) == e.path, "listed paths are canonical");
        require (e.reason != ProbeResult::ok, "an ok verdict is not a quarantine");
        require (list.isQuarantined (e.path), "a listed path is quarantined");
        for (size_t j = 0; j < i; ++j)
            require (entries[j].path != e.path, "a path is listed once");
    }
    require (list.list().size() == (int) entries.size(), "the listing shows every entry");

    // JSON text carries characters, not bytes: a list file that is not UTF-8 can hold paths whose bytes no
    // JSON file can write again, so the promise to read back unchanged holds for UTF-8 lists (without NUL bytes).
    const auto* text = reinterpret_cast<const char*> (data);
    if (std::memchr (text, 0, size) != nullptr || ! juce::CharPointer_UTF8::isValidString (text, (int) size))
        return 0;
    list.saveToFile (saved);
    Orchestrator reread;
    reread.loadFromFile (saved);
    require (sameEntries (reread.entriesCopy(), entries), "the saved list reads back unchanged");
    return 0;
}
