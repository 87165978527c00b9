#pragma once
// What the fuzz targets of orvantix-host share: text as the control path accepts it and a scratch
// folder for readers that take files.

#include "FuzzCheck.h"
#include "control/JsonLineFramer.h"
#include "platform/JsonSafety.h"

#include <JuceHeader.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <cerrno>
#include <signal.h>
#include <unistd.h>

namespace orvantix::fuzz
{

// The bytes as a string, or nothing when the control path would refuse them as invalid UTF-8 before
// any reader saw them.
inline std::optional<juce::String> requestText (const std::uint8_t* data, std::size_t size)
{
    const std::string bytes (reinterpret_cast<const char*> (data), size);
    if (! JsonLineFramer::isValidUtf8 (bytes))
        return std::nullopt;
    return juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
}

// The bytes as the control path parses a request, or void when it would refuse them.
inline juce::var parsedRequest (const std::uint8_t* data, std::size_t size)
{
    const auto text = requestText (data, size);
    juce::var parsed;
    if (! text || JsonSafety::parse (*text, parsed) != JsonSafety::ParseResult::ok)
        return {};
    return parsed;
}

// A folder of this process, removed when the process ends; with -fork each worker has its own. It lies
// in memory when the machine offers a memory file system, since the program's file writes wait for the
// disk and would otherwise set the pace of the run.
struct ScratchFolder
{
    explicit ScratchFolder (const juce::String& name)
        : folder (parent().getChildFile ("orvantix-fuzz-" + name + "-" + juce::String ((int) ::getpid())))
    {
        // A worker that was killed (a finding, the end of a -fork run) left its folder behind.
        for (const auto& stale : parent().findChildFiles (juce::File::findDirectories, false, "orvantix-fuzz-" + name + "-*"))
        {
            const auto pid = stale.getFileName().fromLastOccurrenceOf ("-", false, false).getIntValue();
            if (pid > 0 && ::kill (pid, 0) != 0 && errno == ESRCH)
                stale.deleteRecursively();
        }
        folder.deleteRecursively();
        folder.createDirectory();
    }

    static juce::File parent()
    {
        const juce::File memory ("/dev/shm");
        if (memory.isDirectory() && memory.hasWriteAccess())
            return memory;
        const auto* tmp = std::getenv ("TMPDIR");
        return juce::File (tmp != nullptr && *tmp == '/' ? juce::String (tmp) : juce::String ("/tmp"));
    }

    ~ScratchFolder() { folder.deleteRecursively(); }

    juce::File folder;
};

} // namespace orvantix::fuzz
