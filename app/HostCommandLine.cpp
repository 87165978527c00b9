#include "HostCommandLine.h"

#include <cstdlib>

namespace
{
juce::File fileFromArgument (const juce::String& text)
{
    if (text.startsWith ("~"))
        return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (text.substring (1).trimCharactersAtStart ("/"));
    return juce::File::getCurrentWorkingDirectory().getChildFile (text);
}
} // namespace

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
        const auto& value = args[++i].text;
        if (token == "--vst3")
            settings.pluginFile = fileFromArgument (value);
        else if (token == "--sample")
            settings.sampleFile = fileFromArgument (value);
        else if (token == "--included-plugins")
            settings.includedPluginsFolder = fileFromArgument (value);
        else
            settings.port = std::atoi (value.toRawUTF8());
    }
    return settings;
}
