#pragma once
// A plug-in bundle the engine has not seen before (by path, size and modification time) is opened and
// instantiated in a child process, the program orvantix-plugin-probe built with orvantix-host, before
// its first load into the engine's own process: a bundle that crashes, hangs or fails at load costs
// the child, not the host. The verdicts are kept with each bundle's fingerprint, in memory and in a
// file beside the quarantine list, so a bundle is probed again only when it changed.
// runProbe runs on any non-real-time thread; the cache is safe from any thread.

#include "hosting/PluginScanPolicy.h"
#include <JuceHeader.h>
#include <mutex>
#include <vector>

namespace PluginProbe
{
// Exit statuses of the probe program.
inline constexpr int exitLoadable = 0;    // every class of the bundle was instantiated
inline constexpr int exitNotLoadable = 2; // no class found, or one could not be instantiated
inline constexpr int exitUsage = 64;      // not one plug-in path as the argument

// The probe program's file name, found beside orvantix-host.
inline constexpr const char* programName = "orvantix-plugin-probe";

// How long the child may take to open a bundle and instantiate its classes (well inside the 20 s
// that load_plugin waits for its job).
inline constexpr int defaultTimeLimitMs = 10000;

// What identifies one state of a bundle on disk: the total size and the latest modification time of
// its files (of the file itself when the path is a file). A missing path has size -1.
struct Fingerprint
{
    juce::int64 size = -1;
    juce::int64 modifiedMs = 0;
    bool operator== (const Fingerprint& o) const noexcept { return size == o.size && modifiedMs == o.modifiedMs; }
};
Fingerprint fingerprintOf (const juce::File& bundle);

// Runs `program <bundle>` in a child process and waits for it at most timeLimitMs: ok for exit status
// exitLoadable, malformed for exitNotLoadable or exitUsage, timedOut when the limit passed (the child
// is then killed), crashed for a signal or any other end. When the child cannot be started, `startError`
// says why and the result is ok only in the sense that nothing was learnt about the bundle.
PluginScanPolicy::ProbeResult runProbe (const juce::File& program, const juce::File& bundle, int timeLimitMs,
                                        juce::String& startError);

class VerdictCache
{
public:
    // The verdict stored for this path when its fingerprint is the one given.
    bool lookup (const juce::String& path, const Fingerprint& fingerprint, PluginScanPolicy::ProbeResult& verdict) const;
    // Replaces what is stored for the path.
    void store (const juce::String& path, const Fingerprint& fingerprint, PluginScanPolicy::ProbeResult verdict);
    // Forgets the failed verdicts of the path, or of every path when it is empty: a bundle whose
    // quarantine is cleared is probed again.
    void forgetFailures (const juce::String& path);

    // One-line JSON array of {"path", "size", "modified", "verdict"}; best effort, nothing for an empty path.
    void saveToFile (const juce::File& file) const;
    // Replaces the cache by the file's entries; a missing or malformed file gives an empty cache.
    void loadFromFile (const juce::File& file);

private:
    struct Entry
    {
        juce::String path; // canonical
        Fingerprint fingerprint;
        PluginScanPolicy::ProbeResult verdict;
    };
    mutable std::mutex lock;
    std::vector<Entry> entries;
};
} // namespace PluginProbe
