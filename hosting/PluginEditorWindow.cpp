/*
 * Shows a device's editor in a desktop window and turns its close button into a posted call of
 * closeHandler, or into the end of the message loop when no handler is set.
 */
#include "hosting/PluginBridge.h"

PluginBridge::EditorWindow::EditorWindow (const juce::String& title, std::function<void()> onClose)
    : juce::DocumentWindow (title.isEmpty() ? juce::String ("Plugin") : title, juce::Colours::black,
                            juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton, true),
      closeHandler (std::move (onClose))
{
    setUsingNativeTitleBar (true);
    setResizable (true, false);
}

PluginBridge::EditorWindow::~EditorWindow()
{
    closeHandler = nullptr;
    clearContentComponent();
}

void PluginBridge::EditorWindow::closeButtonPressed()
{
    // The lambda holds its own copy, since this window may be gone by the time it runs.
    auto handler = closeHandler;
    juce::MessageManager::callAsync ([handler]
    {
        if (handler)
            handler();
        else if (auto* mm = juce::MessageManager::getInstanceWithoutCreating())
            mm->stopDispatchLoop();
    });
}
