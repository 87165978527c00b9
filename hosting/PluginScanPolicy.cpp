/*
 * Lists the VST3 bundles found on disk and keeps the list of quarantined paths. Paths are brought
 * to one canonical form before they are compared, so different spellings of a path can meet the
 * same entry. The list is guarded by listLock and saved as JSON, with reasons written by name and
 * read back on load. A scan walks the given folders in order, asks the quarantine list about each
 * bundle it reports and adds what the module information file says, without loading the plug-in.
 */
#include "hosting/PluginScanPolicy.h"
#include "platform/JsonSafety.h"
#include "hosting/PluginIdentity.h"

namespace PluginScanPolicy
{
namespace
{
constexpr int maxScanEntries = 500;

// An entry marked "ok" is no reason to quarantine, so skip tells the loader to drop it. An unknown
// or empty name falls back to quarantined, which keeps the path listed.
ProbeResult reasonFromName (const juce::String& name, bool& skip)
{
    skip = false;
    if (name == "crashed") return ProbeResult::crashed;
    if (name == "timed_out") return ProbeResult::timedOut;
    if (name == "malformed") return ProbeResult::malformed;
    if (name == "ok") skip = true;
    return ProbeResult::quarantined;
}
} // namespace

juce::String probeResultName (ProbeResult r)
{
    switch (r)
    {
        case ProbeResult::ok: return "ok";
        case ProbeResult::crashed: return "crashed";
        case ProbeResult::timedOut: return "timed_out";
        case ProbeResult::malformed: return "malformed";
        case ProbeResult::quarantined: break;
    }
    return "quarantined";
}

// The prefix is 8 characters long and case is ignored: "BuiltIn:x" matches, and a shorter path
// cannot.
bool isBuiltinPath (const juce::String& path)
{
    return path.substring (0, 8).equalsIgnoreCase ("builtin:");
}

// juce::File expects an absolute path, so a relative one is resolved against the working directory
// first.
juce::File pluginFileFor (const juce::String& path)
{
    if (path.startsWithChar ('/') || path.startsWithChar ('~'))
        return juce::File (path);
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}

juce::String canonicalizePluginPath (const juce::String& path)
{
    if (path.isEmpty() || isBuiltinPath (path))
        return path;

    auto p = pluginFileFor (path).getFullPathName();
    // Loops because one replace pass over "/a/././b" leaves "/a/./b": the two matches share a
    // slash. Likewise "/a///b" needs two passes to reach "/a/b".
    while (p.contains ("/./"))
        p = p.replace ("/./", "/");
    while (p.contains ("//"))
        p = p.replace ("//", "/");
    return p;
}

// The caller holds listLock and passes a canonical path. Locking here would deadlock, since
// std::mutex is not recursive.
bool Orchestrator::isQuarantinedLocked (const juce::String& c) const
{
    for (const auto& e : entries)
        if (e.path == c || canonicalizePluginPath (e.path) == c)
            return true;
    return false;
}

bool Orchestrator::isQuarantined (const juce::String& path) const
{
    const auto c = canonicalizePluginPath (path);
    std::lock_guard<std::mutex> hold (listLock);
    return isQuarantinedLocked (c);
}

void Orchestrator::quarantinePath (const juce::String& path, ProbeResult reason)
{
    const auto c = canonicalizePluginPath (path);
    if (c.isEmpty())
        return;
    // The test and the insertion share one lock, so two threads cannot add the same path twice.
    // The first reason stays: a path listed as crashed remains so when it later times out.
    std::lock_guard<std::mutex> hold (listLock);
    if (! isQuarantinedLocked (c))
        entries.push_back ({ c, reason });
}

void Orchestrator::clear (const juce::String& path)
{
    std::lock_guard<std::mutex> hold (listLock);
    if (path.isEmpty())
    {
        entries.clear();
        return;
    }
    const auto c = canonicalizePluginPath (path);
    entries.erase (std::remove_if (entries.begin(), entries.end(),
                                   [&] (const Entry& e) { return e.path == c || canonicalizePluginPath (e.path) == c; }),
                   entries.end());
}

juce::var Orchestrator::list() const
{
    juce::Array<juce::var> out;
    std::lock_guard<std::mutex> hold (listLock);
    for (const auto& e : entries)
    {
        auto* obj = new juce::DynamicObject();
        obj->setProperty ("path", e.path);
        obj->setProperty ("reason", probeResultName (e.reason));
        out.add (juce::var (obj));
    }
    return out;
}

std::vector<Orchestrator::Entry> Orchestrator::entriesCopy() const
{
    std::lock_guard<std::mutex> hold (listLock);
    return entries;
}

void Orchestrator::saveToFile (const juce::File& file) const
{
    if (file.getFullPathName().isEmpty())
        return;
    // Held through the write, so saves of this list from two threads follow one another.
    std::lock_guard<std::mutex> hold (listLock);
    juce::Array<juce::var> arr;
    for (const auto& e : entries)
    {
        auto* obj = new juce::DynamicObject();
        obj->setProperty ("path", e.path);
        obj->setProperty ("reason", probeResultName (e.reason));
        arr.add (juce::var (obj));
    }
    file.getParentDirectory().createDirectory();
    file.replaceWithText (orvantix::JsonSafety::toJsonText (juce::var (arr)));
}

void Orchestrator::loadFromFile (const juce::File& file)
{
    if (file.getFullPathName().isEmpty())
        return;
    {
        // The lock is released at the end of this block because quarantinePath takes it again for
        // each entry. Clearing first means that a missing or malformed file leaves an empty list,
        // while an empty file path leaves the list as it was.
        std::lock_guard<std::mutex> hold (listLock);
        entries.clear();
    }
    if (! file.existsAsFile())
        return;
    const auto parsed = orvantix::JsonSafety::parseOrVoid (file.loadFileAsString());
    if (! parsed.isArray())
        return;
    for (const auto& element : *parsed.getArray())
    {
        if (! element.isObject())
            continue;
        const auto p = element.getProperty ("path", {}).toString();
        if (p.isEmpty())
            continue;
        bool skip = false;
        const auto reason = reasonFromName (element.getProperty ("reason", {}).toString(), skip);
        if (! skip)
            quarantinePath (canonicalizePluginPath (p), reason);
    }
}

std::vector<ScanFolder> standardScanFolders (const juce::File& includedPluginsDir)
{
    std::vector<ScanFolder> folders;
    // Comes first because scanFolders lets a name found here hide later bundles of that name.
    folders.push_back ({ includedPluginsDir, "included", true });
    for (auto* dir : { "/usr/lib/vst3", "/usr/local/lib/vst3", "~/.vst3" })
        folders.push_back ({ juce::File (juce::String (dir)), "external", false });
    return folders;
}

juce::var scanFolders (const std::vector<ScanFolder>& folders, const Orchestrator& quarantine)
{
    juce::Array<juce::var> results;
    juce::StringArray remembered;

    for (const auto& folder : folders)
    {
        if (folder.dir.getFullPathName().isEmpty() || ! folder.dir.isDirectory() || results.size() >= maxScanEntries)
            continue;

        for (const auto& item : juce::RangedDirectoryIterator (folder.dir, true, "*.vst3",
                                                               juce::File::findFilesAndDirectories,
                                                               juce::File::FollowSymlinks::yes))
        {
            const auto bundle = item.getFile();
            if (! bundle.hasFileExtension (".vst3") && ! bundle.isDirectory())
                continue;
            const auto name = bundle.getFileNameWithoutExtension();
            // Names are compared without regard to case, and only folders with rememberNames add
            // to the list: an included Foo.vst3 hides /usr/lib/vst3/foo.vst3, while the same name
            // in two external folders is reported twice.
            if (remembered.contains (name, true))
                continue;

            const auto path = bundle.getFullPathName();
            auto* entry = new juce::DynamicObject();
            entry->setProperty ("name", name);
            entry->setProperty ("path", path);
            entry->setProperty ("format", "VST3");
            entry->setProperty ("source", folder.source);
            entry->setProperty ("quarantined", path.isNotEmpty() && ! isBuiltinPath (path) && quarantine.isQuarantined (path));
            const auto identity = PluginIdentity::readVst3ModuleInfo (bundle, {});
            if (identity.classId.isNotEmpty())
            {
                entry->setProperty ("classId", identity.classId);
                if (identity.vendor.isNotEmpty())
                    entry->setProperty ("vendor", identity.vendor);
                if (identity.version.isNotEmpty())
                    entry->setProperty ("version", identity.version);
            }
            results.add (juce::var (entry));
            if (folder.rememberNames)
                remembered.add (name);
            // Leaves this folder only; the size test at the top of the outer loop then skips the
            // remaining ones.
            if (results.size() >= maxScanEntries)
                break;
        }
    }
    return results;
}
} // namespace PluginScanPolicy
