/*
 * Turns the command line into start-up settings in one pass, starting from the defaults of the
 * struct and changing only what an option names. The port is stored as parsed; start-up tests its
 * range before listening.
 */
#include "HostCommandLine.h"

#include "platform/AppFolders.h"

#include <cstdlib>


HostCommandLine HostCommandLine::parse (const juce::String& commandLine)
{
    HostCommandLine settings;
    const juce::ArgumentList args ("orvantix-host", commandLine);
    const int count = args.size();
    for (int i = 0; i < count; ++i)
    {
        const auto& token = args[i].text;
        const bool hasValue = i + 1 < count;
        if (token == "--help")
        {
            settings.helpRequested = true;
            return settings;
        }
        if (token == "--no-editor")
        {
            settings.openEditor = false;
            continue;
        }
        if (token != "--vst3" && token != "--sample" && token != "--included-plugins" && token != "--port")
            continue;
        if (! hasValue)
            continue;
        // The pre-increment consumes the value, so the loop resumes behind it: in "--port 9000
        // --no-editor" i goes from 0 to 1 here and the next round reads token 2.
        const auto& value = args[++i].text;
        if (token == "--vst3")
            settings.pluginFile = orvantix::platform::fileFromUserPath (value);
        else if (token == "--sample")
            settings.sampleFile = orvantix::platform::fileFromUserPath (value);
        else if (token == "--included-plugins")
            settings.includedPluginsFolder = orvantix::platform::fileFromUserPath (value);
        else
            settings.port = std::atoi (value.toRawUTF8());
    }
    return settings;
}
