/*
 * Works out where the program's files go and turns typed paths into absolute ones. The temporary
 * paths all start from temporaryFolder(), which reads TMPDIR on each call, so nothing is cached.
 * Only ensureApplicationTempFolder() creates anything.
 */
#include "platform/AppFolders.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace orvantix::platform
{

juce::File temporaryFolder()
{
    const char* named = std::getenv ("TMPDIR");
    if (named != nullptr && named[0] == '/')
        return juce::File (juce::String::fromUTF8 (named));
    return juce::File ("/tmp");
}

juce::File applicationTempFolder()
{
    return temporaryFolder().getChildFile ("orvantix-host");
}

juce::File applicationTempParentFolder()
{
    return applicationTempFolder().getParentDirectory();
}

bool ensureApplicationTempFolder()
{
    const auto folder = applicationTempFolder();
    const auto path = folder.getFullPathName();
    // ENOENT means the parent is missing, so it is made and mkdir() tried once more. Other
    // failures, such as a folder that already exists, go on to the check below.
    if (::mkdir (path.toRawUTF8(), 0700) != 0 && errno == ENOENT)
    {
        folder.getParentDirectory().createDirectory();
        ::mkdir (path.toRawUTF8(), 0700);
    }
    struct stat info {};
    // lstat() describes a link itself, not its target, so a link fails S_ISDIR.
    return ::lstat (path.toRawUTF8(), &info) == 0 && S_ISDIR (info.st_mode) && info.st_uid == ::geteuid();
}

juce::File fileFromUserPath (const juce::String& text)
{
    if (text.isEmpty())
        return {};
    // The slashes after "~" must go, because getChildFile() takes text with a leading slash as an
    // absolute path: "~/a" becomes "a" inside the home folder.
    if (text.startsWith ("~"))
        return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (text.substring (1).trimCharactersAtStart ("/"));
    return juce::File::getCurrentWorkingDirectory().getChildFile (text);
}

juce::File applicationDataFolder()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("Orvantix");
}

} // namespace orvantix::platform
