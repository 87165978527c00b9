#pragma once
// Message thread: the settings start-up reads from the command line.

#include <JuceHeader.h>

struct HostCommandLine
{
    static constexpr const char* usage =
        "orvantix-host --vst3 <bundle.vst3> --sample <file.wav> [--port 7887] [--no-editor] [--included-plugins <dir>]";

    juce::File pluginFile;
    juce::File sampleFile;
    juce::File includedPluginsFolder;
    int port = 7887;
    bool openEditor = true;
    bool helpRequested = false;

    // Scans the tokens left to right; a later option overrides an earlier one, an option that
    // takes a value and stands last is ignored, every other token is ignored silently.
    static HostCommandLine parse (const juce::String& commandLine);
};
