// Message thread: the device slots' editor windows.

#include "hosting/DeviceSlots.h"
#include "platform/ThreadContract.h"
#include "hosting/PluginBridge.h"
#include "platform/ProcessType.h"
#include <cstdlib>
#include <iostream>

namespace
{
// Shows a device's editor in a window that its slot keeps, or raises the window already kept, and
// closes it again. An id with no slot falls back to the primary device. The checks that can refuse
// all run before the window is made. The window's own close handler goes through closeEditor, so
// both ways of closing end in dropEditor.
juce::String keyFor (const juce::String& id) { return id.isEmpty() ? juce::String ("editor") : id; }

// JUCE crashes when it shows a window without an X display: look before any window is made.
bool displayAvailable()
{
    const char* display = std::getenv ("DISPLAY");
    if (display == nullptr || *display == 0)
        return false;
    // DISPLAY can be set yet name a server that does not answer, so JUCE must also report a
    // display.
    return juce::Desktop::getInstance().getDisplays().displays.size() > 0;
}
} // namespace

void DeviceSlots::openEditor (const juce::String& id)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    auto key = keyFor (id);
    auto* slot = findPlugin (key);
    if (slot == nullptr)
    {
        slot = primaryPlugin();
        if (slot == nullptr)
            return;
        // The fallback gives only a pointer; its map key is needed so that the close handler names
        // this slot, not the id asked for.
        for (const auto& [k, bridge] : plugins)
            if (bridge.get() == slot)
            {
                key = k;
                break;
            }
    }

    // Holds the key by value, since it can run after this call has returned, and finds the slot
    // afresh.
    auto closeHandler = [this, key]
    {
        closeEditor (key);
        if (editorWanted.load())
            juce::MessageManager::getInstance()->stopDispatchLoop();
    };

    auto* device = slot->deviceOnMessageThread();
    if (device == nullptr)
        return;

    if (auto* open = slot->editor())
    {
        open->setVisible (true);
        open->toFront (true);
        orvantix::platform::bringApplicationToFront();
        return;
    }

    if (! device->hasEditor())
    {
        std::cerr << "Plugin has no editor UI" << std::endl;
        return;
    }
    if (! displayAvailable())
    {
        std::cerr << "Plugin editor needs a display: no X display is available" << std::endl;
        return;
    }
    if (device->getActiveEditor() != nullptr)
        return;
    auto* editor = device->createEditorIfNeeded();
    if (editor == nullptr)
        return;

    auto window = std::make_unique<PluginBridge::EditorWindow> (device->getName(), std::move (closeHandler));
    window->setContentOwned (editor, true);
    // Each side has its own minimum: a 300 by 500 editor gives 400 by 500.
    window->centreWithSize (juce::jmax (editor->getWidth(), 400), juce::jmax (editor->getHeight(), 240));
    window->setVisible (true);
    window->toFront (true);
    slot->keepEditor (std::move (window));
    orvantix::platform::becomeForegroundApplication();
    orvantix::platform::bringApplicationToFront();
}

void DeviceSlots::closeEditor (const juce::String& id)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    auto* slot = findPlugin (id);
    if (slot == nullptr)
        slot = primaryPlugin();
    if (slot != nullptr)
        slot->dropEditor();
}
