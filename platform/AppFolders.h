#pragma once
// Where the program keeps its small files on this platform. Message thread.

#include <JuceHeader.h>

namespace orvantix::platform
{

// The application temporary folder: JUCE's temporary directory (TMPDIR, else /tmp).
juce::File applicationTempFolder();

// The folder that holds the application temporary folder on systems that give each program a
// subfolder of its own; on Linux the temporary folder is that folder itself.
juce::File applicationTempParentFolder();

// The per-user application data folder "Orvantix" (under XDG_CONFIG_HOME, else ~/.config).
juce::File applicationDataFolder();

} // namespace orvantix::platform
