/*
 * Publishes the listening port in several files and later withdraws it. write() remembers the text
 * and the files that accepted it; removeOwn() works from that record alone.
 */
#include "PortFiles.h"

#include "platform/AppFolders.h"

std::vector<juce::File> PortFiles::locations()
{
    const juce::File candidates[] = {
        orvantix::platform::applicationTempFolder().getChildFile ("orvantix-host.port"),
        orvantix::platform::applicationTempParentFolder().getChildFile ("orvantix-host.port"),
        juce::File ("/tmp/orvantix-host.port"),
    };
    std::vector<juce::File> unique;
    for (const auto& c : candidates)
    {
        bool seen = false;
        for (const auto& u : unique)
            seen = seen || u.getFullPathName().equalsIgnoreCase (c.getFullPathName());
        if (! seen)
            unique.push_back (c);
    }
    return unique;
}

void PortFiles::write (int port)
{
    writtenText = juce::String (port);
    const auto ownFolder = orvantix::platform::applicationTempFolder();
    const bool ownFolderUsable = orvantix::platform::ensureApplicationTempFolder();
    for (const auto& file : locations())
    {
        // Only the application's own folder depends on the step above; the other locations are
        // still tried when it fails.
        if (file.getParentDirectory() == ownFolder && ! ownFolderUsable)
            continue;
        if (file.replaceWithText (writtenText, false, false, nullptr))
            written.push_back (file);
    }
}

void PortFiles::removeOwn()
{
    // If a later instance has replaced "7887" with "9000", the texts differ and its file stays.
    for (const auto& file : written)
        if (file.existsAsFile() && file.loadFileAsString() == writtenText)
            file.deleteFile();
    written.clear();
}
