#pragma once
// A device's own editor in a desktop window. Message thread only.

#include "hosting/PluginBridge.h"

class PluginBridge::EditorWindow : public juce::DocumentWindow
{
public:
    explicit EditorWindow (const juce::String& title);
    ~EditorWindow() override;

    /** Posted, never run inside the button's callback, so the handler may delete this window. */
    void closeButtonPressed() override;

    std::function<void()> closeHandler;
};
