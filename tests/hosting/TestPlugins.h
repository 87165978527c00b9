#pragma once
// Paths of the test VST3 bundles the build installs, and small helpers shared by the hosting tests.

#include <JuceHeader.h>

namespace orvantix::test
{
inline juce::File testPluginDir() { return juce::File (ORVANTIX_TEST_PLUGIN_DIR); }
inline juce::File testPlugin (const juce::String& name) { return testPluginDir().getChildFile (name + ".vst3"); }
// The plug-in probe program the build puts beside orvantix-host; an engine inside a test program looks
// beside the test program unless told.
inline juce::File probeProgram() { return juce::File (ORVANTIX_PROBE_PATH); }

// The test plug-in's own state text inside a host-side VST3 state chunk (base64); empty when the chunk holds none.
inline juce::String pluginTextOfChunk (const juce::String& chunk)
{
    juce::MemoryOutputStream raw;
    juce::Base64::convertFromBase64 (raw, chunk);
    auto xml = juce::AudioProcessor::getXmlFromBinary (raw.getData(), (int) raw.getDataSize());
    if (xml == nullptr || xml->getChildByName ("IComponent") == nullptr)
        return {};
    juce::MemoryBlock component;
    component.fromBase64Encoding (xml->getChildByName ("IComponent")->getAllSubText());
    return component.toString();
}

// One field of that text ("gain=...;mode=...;blocks=...;midiCount=...;midi=..."), e.g. "blocks"; empty when it is
// missing.
inline juce::String testPluginStateField (const juce::String& stateText, const juce::String& key)
{
    for (const auto& part : juce::StringArray::fromTokens (stateText, ";", ""))
        if (part.upToFirstOccurrenceOf ("=", false, false) == key)
            return part.fromFirstOccurrenceOf ("=", false, false);
    return {};
}

// A bundle folder holding only the given moduleinfo.json text at the given place inside it.
inline juce::File writeBundle (const juce::File& parent, const juce::String& name, const juce::String& infoText,
                               const juce::String& where = "Contents/moduleinfo.json")
{
    auto bundle = parent.getChildFile (name + ".vst3");
    auto file = bundle.getChildFile (where);
    file.getParentDirectory().createDirectory();
    file.replaceWithText (infoText);
    return bundle;
}
} // namespace orvantix::test
