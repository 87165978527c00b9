#pragma once
// What a reader of a session document reports beside the session it builds: the entries it left out ("dropped"),
// and what it kept but cannot do ("warnings": a name that names nothing, a word it does not know, a file or device
// the apply could not open). Each entry is "<path>: <reason>", the path counting the document's own entries
// ("tracks[0].clips[1]: no id"). Neither changes what is applied.

#include <JuceHeader.h>
#include <map>

struct SessionReport
{
    juce::StringArray dropped;
    juce::StringArray warnings;

    // The records the document named, by id, with their paths in the document: what the merge of a patch and the
    // apply find wrong with them later is reported under these paths, and records the document did not name (the
    // rest of a patched session) are not reported again. Devices by instance id; audio and MIDI clips by clip id.
    std::map<juce::String, juce::String> tracks, groups, devices, clips;

    void warn (const juce::String& path, const juce::String& reason) { warnings.add (path + ": " + reason); }
    // The path of the record of that id in `named`, or "" when the document did not name it.
    static juce::String pathOf (const std::map<juce::String, juce::String>& named, const juce::String& id)
    {
        const auto it = named.find (id);
        return it != named.end() ? it->second : juce::String();
    }
};

// Where a reader is in its document, and the report it adds to. A log without a report records nothing and builds
// no paths.
struct SessionDropLog
{
    SessionReport* report = nullptr;
    juce::String path;

    // The log of an element of the array `key` here ("tracks[2]"), or of the object `key` ("master").
    SessionDropLog at (const char* key, int index) const;
    SessionDropLog at (const char* key) const;
    // The entry here was left out.
    void dropped (const char* reason) const;
    // The entry here was kept but cannot do what it names.
    void warned (const juce::String& reason) const;
    // The record here has this id, in one of the report's maps.
    void names (std::map<juce::String, juce::String> SessionReport::*named, const juce::String& id) const;
};

struct AutomationEnvelope;
// Warns when a kept envelope (read from `envelopeJson`) names no target kind the program knows: it drives nothing.
void reportEnvelopeTarget (const AutomationEnvelope& envelope, const juce::var& envelopeJson, const SessionDropLog& at);
