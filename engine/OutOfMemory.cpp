// The out-of-memory replies, built once.

#include "engine/OutOfMemory.h"

// The first call builds all five strings, whatever name it is given, so one early call leaves
// later replies free of allocation.
const juce::String& oomMessage (const char* commandName)
{
    static const juce::String setSession ("set_session: out of memory");
    static const juce::String loadPlugin ("load_plugin: out of memory");
    static const juce::String loadSample ("load_sample: out of memory");
    static const juce::String recordStart ("record_start: out of memory");
    static const juce::String other ("out of memory");
    // A null name is replaced first, because StringRef needs a valid pointer to compare.
    const juce::StringRef name (commandName != nullptr ? commandName : "");
    if (name == juce::StringRef ("set_session")) return setSession;
    if (name == juce::StringRef ("load_plugin")) return loadPlugin;
    if (name == juce::StringRef ("load_sample")) return loadSample;
    if (name == juce::StringRef ("record_start")) return recordStart;
    return other;
}
