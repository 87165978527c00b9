#pragma once
// Message thread: the small files that tell other processes which port this instance listens on.

#include <JuceHeader.h>
#include <vector>

// Writes the listening port as decimal digits (no line break) to each port file, and at shutdown
// removes only the files this process wrote that still hold its port, so an instance that failed
// to start, or one that was started after this one, keeps its own files.
class PortFiles
{
public:
    // The port file locations: "orvantix-host.port" in the application's temporary folder, in the folder that holds
    // it, and in /tmp, without duplicates (paths compared ignoring case).
    static std::vector<juce::File> locations();

    // Creates the application's temporary folder when it is missing; a failed write is skipped.
    void write (int port);
    void removeOwn();

private:
    std::vector<juce::File> written;
    juce::String writtenText;
};
