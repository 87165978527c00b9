// Any non-real-time thread: the child process that probes a plug-in bundle, and the cache of verdicts.
#include "hosting/PluginProbe.h"
#include "platform/JsonSafety.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

// POSIX leaves this declaration to the program; the child is started with the host's own
// environment.
extern char** environ;

namespace PluginProbe
{
namespace
{
using PluginScanPolicy::ProbeResult;

constexpr int maxFingerprintFiles = 4096;

// Inverts probeResultName by trying each verdict, so the spelling lives in one place. A verdict
// missing from this list could be saved but not read back. An unknown name returns false and
// leaves out unchanged.
bool resultFromName (const juce::String& name, ProbeResult& out)
{
    for (auto r : { ProbeResult::ok, ProbeResult::crashed, ProbeResult::timedOut, ProbeResult::malformed, ProbeResult::quarantined })
        if (PluginScanPolicy::probeResultName (r) == name)
        {
            out = r;
            return true;
        }
    return false;
}

// Only a normal exit with a known status escapes the crashed verdict: exit 2 gives malformed,
// while exit 1 or death by SIGSEGV gives crashed.
ProbeResult resultOfStatus (int status)
{
    if (WIFEXITED (status))
    {
        const int code = WEXITSTATUS (status);
        if (code == exitLoadable)
            return ProbeResult::ok;
        if (code == exitNotLoadable || code == exitUsage)
            return ProbeResult::malformed;
    }
    return ProbeResult::crashed;
}
} // namespace

Fingerprint fingerprintOf (const juce::File& bundle)
{
    Fingerprint f;
    if (bundle.existsAsFile())
    {
        f.size = bundle.getSize();
        f.modifiedMs = bundle.getLastModificationTime().toMilliseconds();
        return f;
    }
    if (! bundle.isDirectory())
        return f;

    // Starts from 0 so that an empty directory differs from a missing path, which keeps -1. Two
    // files of 100 and 250 bytes, modified at 5 and 9 ms, give size 350 and time 9.
    f.size = 0;
    int files = 0;
    for (const auto& entry : juce::RangedDirectoryIterator (bundle, true, "*", juce::File::findFiles))
    {
        f.size += entry.getFileSize();
        f.modifiedMs = std::max (f.modifiedMs, entry.getModificationTime().toMilliseconds());
        if (++files >= maxFingerprintFiles)
            break;
    }
    return f;
}

ProbeResult runProbe (const juce::File& program, const juce::File& bundle, int timeLimitMs, juce::String& startError)
{
    startError = {};
    if (! program.existsAsFile())
    {
        // Here and on a failed spawn, ok comes with a non-empty startError; a caller has to test
        // that text before it takes the result as a verdict.
        startError = "Plugin probe program not found: " + program.getFullPathName();
        return ProbeResult::ok;
    }

    const auto programPath = program.getFullPathName().toStdString();
    const auto bundlePath = bundle.getFullPathName().toStdString();
    char* argv[] = { const_cast<char*> (programPath.c_str()), const_cast<char*> (bundlePath.c_str()), nullptr };

    // The child reads nothing and says nothing: a plug-in's own output must not reach the host's streams.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);
    // A child inherits the calling thread's blocked signals through exec. The empty mask undoes
    // that, and it takes effect only with the POSIX_SPAWN_SETSIGMASK flag.
    sigset_t none;
    sigemptyset (&none);
    posix_spawnattr_setsigmask (&attributes, &none);
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGMASK);

    pid_t child = -1;
    const int spawned = posix_spawn (&child, programPath.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy (&actions);
    posix_spawnattr_destroy (&attributes);
    // posix_spawn returns the error number itself, so strerror gets this value and not errno.
    if (spawned != 0)
    {
        startError = "Plugin probe could not start: " + program.getFullPathName() + ": " + juce::String (std::strerror (spawned));
        return ProbeResult::ok;
    }

    // The steady clock keeps the limit unaffected by changes to the system time; a zero or
    // negative limit becomes 1 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (juce::jmax (1, timeLimitMs));
    for (;;)
    {
        int status = 0;
        // Polled before the deadline is checked, so a child that has already ended gets its own
        // verdict even when the limit has passed. WNOHANG returns 0 while it still runs.
        const pid_t done = ::waitpid (child, &status, WNOHANG);
        if (done == child)
            return resultOfStatus (status);
        if (done < 0 && errno != EINTR)
            return ProbeResult::crashed;
        if (std::chrono::steady_clock::now() >= deadline)
        {
            ::kill (child, SIGKILL);
            // SIGKILL cannot be caught or ignored. This blocking wait reaps the child, which would
            // otherwise stay as a zombie; a signal that interrupts it only restarts it.
            while (::waitpid (child, &status, 0) < 0 && errno == EINTR)
            {
            }
            return ProbeResult::timedOut;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
}

bool VerdictCache::lookup (const juce::String& path, const Fingerprint& fingerprint, ProbeResult& verdict) const
{
    const auto c = PluginScanPolicy::canonicalizePluginPath (path);
    const std::lock_guard<std::mutex> hold (lock);
    for (const auto& e : entries)
        if (e.path == c && e.fingerprint == fingerprint)
        {
            verdict = e.verdict;
            return true;
        }
    return false;
}

// Overwrites the entry of a path already present, so verdicts on earlier states of a bundle do not
// pile up.
void VerdictCache::store (const juce::String& path, const Fingerprint& fingerprint, ProbeResult verdict)
{
    const auto c = PluginScanPolicy::canonicalizePluginPath (path);
    const std::lock_guard<std::mutex> hold (lock);
    for (auto& e : entries)
        if (e.path == c)
        {
            e.fingerprint = fingerprint;
            e.verdict = verdict;
            return;
        }
    entries.push_back ({ c, fingerprint, verdict });
}

void VerdictCache::forgetFailures (const juce::String& path)
{
    const auto c = PluginScanPolicy::canonicalizePluginPath (path);
    const std::lock_guard<std::mutex> hold (lock);
    // An empty path stays empty when canonicalized and so matches every entry; ok verdicts survive
    // in both cases.
    entries.erase (std::remove_if (entries.begin(), entries.end(),
                                   [&] (const Entry& e) { return e.verdict != ProbeResult::ok && (c.isEmpty() || e.path == c); }),
                   entries.end());
}

void VerdictCache::saveToFile (const juce::File& file) const
{
    if (file.getFullPathName().isEmpty())
        return;
    const std::lock_guard<std::mutex> hold (lock);
    juce::Array<juce::var> list;
    for (const auto& e : entries)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("path", e.path);
        o->setProperty ("size", e.fingerprint.size);
        o->setProperty ("modified", e.fingerprint.modifiedMs);
        o->setProperty ("verdict", PluginScanPolicy::probeResultName (e.verdict));
        list.add (juce::var (o));
    }
    file.getParentDirectory().createDirectory();
    file.replaceWithText (orvantix::JsonSafety::toJsonText (juce::var (list)));
}

void VerdictCache::loadFromFile (const juce::File& file)
{
    std::vector<Entry> loaded;
    const auto parsed = file.existsAsFile() ? orvantix::JsonSafety::parseOrVoid (file.loadFileAsString()) : juce::var();
    if (const auto* list = parsed.getArray())
        for (const auto& item : *list)
        {
            // The verdict has no default value, so an entry is kept only after resultFromName has
            // set it.
            Entry e;
            e.path = item["path"].toString();
            e.fingerprint.size = (juce::int64) item["size"];
            e.fingerprint.modifiedMs = (juce::int64) item["modified"];
            if (item.isObject() && e.path.isNotEmpty() && resultFromName (item["verdict"].toString(), e.verdict))
                loaded.push_back (e);
        }
    // Reading and parsing happen before the lock is taken, so other threads wait only for the
    // swap.
    const std::lock_guard<std::mutex> hold (lock);
    entries.swap (loaded);
}
} // namespace PluginProbe
