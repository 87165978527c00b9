#pragma once
// The device slots as the control commands reach them: finding an instance, loading and unloading, the note target, the editor
// windows, the plug-in scan, the quarantine list and the sandbox. DeviceSlots implements it (hosting/DeviceSlots.h
// says what each does). Message thread, except the quarantine and sandbox calls, which the control thread makes.

#include <JuceHeader.h>

class PluginBridge;

class PluginControl
{
public:
    virtual ~PluginControl() = default;

    virtual PluginBridge* findPlugin (const juce::String& id) = 0;
    virtual PluginBridge* primaryPlugin() = 0;
    virtual juce::String loadDevice (const juce::String& path, const juce::String& id) = 0;
    virtual juce::String unloadPlugin (const juce::String& id) = 0;
    virtual juce::String setNoteTarget (const juce::String& id) = 0;
    virtual void openEditor (const juce::String& id) = 0;
    virtual void closeEditor (const juce::String& id) = 0;
    virtual juce::var scanPlugins() = 0;
    virtual juce::String quarantinePluginPath (const juce::String& path) = 0;
    virtual void clearPluginQuarantine (const juce::String& path) = 0;
    virtual juce::var listPluginQuarantine() const = 0;
    virtual void setSandboxMode (bool on) = 0;
};
