#pragma once
// A volume that fills up, for tests of writers that must report a full disk: a size-limited tmpfs when the
// test may mount one; otherwise the case runs in a child process whose file-size limit makes the same
// writes fail.

#include "support/HostProcess.h"

#include <JuceHeader.h>
#include <csignal>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvantix::test
{

// A folder that holds at most `bytes`: a tmpfs of that size, or (unmounted) a folder whose files a child
// process may grow to that size only.
struct FullVolume
{
    explicit FullVolume (int64_t sizeBytes) : bytes (sizeBytes)
    {
        dir = tmp.dir.getChildFile ("volume");
        dir.createDirectory();
        const auto options = "size=" + juce::String (bytes);
        mounted = ::mount ("tmpfs", dir.getFullPathName().toRawUTF8(), "tmpfs", 0, options.toRawUTF8()) == 0;
    }
    ~FullVolume()
    {
        if (mounted)
            ::umount2 (dir.getFullPathName().toRawUTF8(), MNT_DETACH);
    }

    // Runs the case here on the tmpfs, or in a child under the file-size limit; gives back its report.
    juce::var run (const std::function<juce::var (const juce::File&)>& body)
    {
        if (mounted)
            return body (dir);
        int fds[2];
        if (::pipe (fds) != 0)
            return {};
        const pid_t child = ::fork();
        if (child == 0)
        {
            ::close (fds[0]);
            ::signal (SIGXFSZ, SIG_IGN);   // writes past the limit fail with EFBIG instead
            rlimit limit { (rlim_t) bytes, (rlim_t) bytes };
            ::setrlimit (RLIMIT_FSIZE, &limit);
            const auto text = juce::JSON::toString (body (dir), true);
            ssize_t ignored = ::write (fds[1], text.toRawUTF8(), text.getNumBytesAsUTF8());
            juce::ignoreUnused (ignored);
            ::_exit (0);
        }
        ::close (fds[1]);
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read (fds[0], buffer, sizeof (buffer))) > 0;)
            text.append (buffer, (size_t) n);
        ::close (fds[0]);
        int status = 0;
        ::waitpid (child, &status, 0);
        return juce::JSON::parse (juce::String (text));
    }

    TempFolder tmp;
    juce::File dir;
    int64_t bytes;
    bool mounted = false;
};

} // namespace orvantix::test
