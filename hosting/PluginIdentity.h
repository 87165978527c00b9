#pragma once
// Stable identity of a VST3 bundle read from its moduleinfo.json, without instantiating it.
// Any thread; touches the file system only.

#include <JuceHeader.h>

struct PluginIdentity
{
    juce::String classId; // "vst3:" + 32 lower-case hex digits, or empty when none was found
    juce::String vendor;  // empty whenever classId is empty
    juce::String version; // empty whenever classId is empty

    /** Reads <bundle>/Contents/moduleinfo.json (else Contents/Resources/moduleinfo.json). Picks the
        audio module class named wantedName, else the first audio module class. Never fails: any
        problem with the file gives an empty identity. */
    static PluginIdentity readVst3ModuleInfo (const juce::File& bundle, const juce::String& wantedName);

    /** Drops comments and trailing commas, the relaxations the module information format allows,
        leaving string contents untouched. */
    static juce::String relaxModuleInfoText (const juce::String& text);
};
