// orvantix-plugin-probe <plug-in path>: the child process orvantix-host starts to open a plug-in bundle
// it has not seen before and instantiate each of its classes, so that a bundle that crashes or hangs at
// load ends this process, never the host. The exit status is the verdict (hosting/PluginProbe.h).
// Main thread, which is the message thread JUCE creates plug-in instances on.

#include "hosting/PluginProbe.h"

#include <JuceHeader.h>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

int main (int argc, char** argv)
{
    // A probe must not outlive the host that waits for it, nor hold any of its descriptors (its
    // listening socket among them).
    ::prctl (PR_SET_PDEATHSIG, SIGKILL);
    ::closefrom (3);

    if (argc != 2 || argv[1] == nullptr || *argv[1] == 0)
        return PluginProbe::exitUsage;

    const juce::ScopedJuceInitialiser_GUI juce;
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, juce::String::fromUTF8 (argv[1]));
    if (types.isEmpty())
        return PluginProbe::exitNotLoadable;

    for (const auto* description : types)
    {
        juce::String error;
        auto instance = format.createInstanceFromDescription (*description, 48000.0, 512, error);
        if (instance == nullptr)
            return PluginProbe::exitNotLoadable;
    }
    return PluginProbe::exitLoadable;
}
