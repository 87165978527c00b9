#pragma once
// The plug-in folder scan and the quarantine list of plug-ins that must not be loaded.
// The list is safe from any thread; the scan runs on the message thread.

#include <JuceHeader.h>
#include <mutex>
#include <vector>

namespace PluginScanPolicy
{
enum class ProbeResult : int { ok = 0, crashed = 1, timedOut = 2, malformed = 3, quarantined = 4 };

/** "ok", "crashed", "timed_out", "malformed" or "quarantined". */
juce::String probeResultName (ProbeResult r);

/** Absolute form with "/./" and "//" collapsed; empty and "builtin:" paths are returned unchanged. */
juce::String canonicalizePluginPath (const juce::String& path);

bool isBuiltinPath (const juce::String& path);

/** The file a plug-in path names: absolute as it stands, "~" for the home folder, anything else
    relative to the working directory. */
juce::File pluginFileFor (const juce::String& path);

class Orchestrator
{
public:
    struct Entry
    {
        juce::String path; // canonical
        ProbeResult reason;
    };

    bool isQuarantined (const juce::String& path) const;
    /** Adds the path unless it is empty or already listed; a listed path keeps its first reason. */
    void quarantinePath (const juce::String& path, ProbeResult reason);
    /** Removes the entries of that path, or every entry when the path is empty. */
    void clear (const juce::String& path);
    /** Objects with "path" and "reason", in list order. */
    juce::var list() const;
    std::vector<Entry> entriesCopy() const;

    /** Writes the list as one-line JSON; best effort, nothing for an empty path. */
    void saveToFile (const juce::File& file) const;
    /** Replaces the list by the file's entries; a missing or malformed file gives an empty list. */
    void loadFromFile (const juce::File& file);

private:
    bool isQuarantinedLocked (const juce::String& canonical) const;

    mutable std::mutex listLock;
    std::vector<Entry> entries;
};

/** One folder of the scan: where to look and what to call it. */
struct ScanFolder
{
    juce::File dir;
    juce::String source;      // "included" or "external"
    bool rememberNames = false;
};

/** The folders scanned, in order: the included-plugins folder (when set) and the Linux VST3 folders. */
std::vector<ScanFolder> standardScanFolders (const juce::File& includedPluginsDir);

/** Scan entries ("name", "path", "format", "source", "quarantined", and the identity keys when known)
    of every bundle in the folders, at most 500. */
juce::var scanFolders (const std::vector<ScanFolder>& folders, const Orchestrator& quarantine);
} // namespace PluginScanPolicy
