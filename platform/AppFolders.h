#pragma once
// Where the program keeps its small files on this platform. Message and control threads.

#include <JuceHeader.h>

namespace orvantix::platform
{

// The folder named by TMPDIR when it is set to an absolute path, else /tmp.
juce::File temporaryFolder();

// The application's temporary folder: "orvantix-host" inside temporaryFolder(). It holds the first port file and
// the telemetry file; the folder that holds it gets the second port file.
juce::File applicationTempFolder();

// The folder that holds the application temporary folder.
juce::File applicationTempParentFolder();

// Creates the application temporary folder when it is missing, readable by this user only, and tells whether it can
// be used: a folder of this user's, not a link. A temporary folder may be shared with other users, who must not be
// able to plant a link there that turns the program's writes elsewhere.
bool ensureApplicationTempFolder();

// A path as a user writes it, made absolute: a leading "~" is the home folder, other relative text is taken from
// the working folder. Empty text stays an empty path.
juce::File fileFromUserPath (const juce::String& text);

// The per-user application data folder "Orvantix" (under XDG_CONFIG_HOME, else ~/.config).
juce::File applicationDataFolder();

} // namespace orvantix::platform
